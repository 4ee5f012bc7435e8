"""swagger/openapi.json: valid OpenAPI 3.1, internally consistent, and what scripts/openapi.py writes.

Run by CTest (test "openapi_document"). The route table itself is compared with the document by the
unit test OpenApiDocument.* (tests/unit/routers/openapi_test.cpp).
"""

import copy
import json
import pathlib
import re
import subprocess
import sys

import jsonschema
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENT = ROOT / "swagger" / "openapi.json"
OPENAPI_SCHEMA = ROOT / "tests" / "data" / "openapi-3.1" / "schema.json"
METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}


@pytest.fixture(scope="module")
def document():
    return json.loads(DOCUMENT.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def validator():
    schema = json.loads(OPENAPI_SCHEMA.read_text(encoding="utf-8"))
    return jsonschema.Draft202012Validator(schema)


def operations(document):
    for path, item in document["paths"].items():
        for method, op in item.items():
            if method in METHODS:
                yield path, method, op


def schema_objects(node, where="#"):
    """Every Schema Object of the document (the values of "schema" keys and of components/schemas)."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "schema" and isinstance(value, dict):
                yield f"{where}/{key}", value
            if key == "schemas" and where == "#/components":
                for name, schema in value.items():
                    yield f"{where}/schemas/{name}", schema
                continue
            yield from schema_objects(value, f"{where}/{key}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from schema_objects(value, f"{where}/{i}")


def refs(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref" and isinstance(value, str):
                yield value
            else:
                yield from refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from refs(value)


def resolve(document, pointer):
    node = document
    for part in pointer.removeprefix("#/").split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


class TestSchemaValidation:
    def test_document_validates_against_the_openapi_3_1_schema(self, document, validator):
        errors = [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator.iter_errors(document)]
        assert errors == []

    # The shipped schema must be able to fail: each broken copy below is refused.
    @pytest.mark.parametrize("label, breakage", [
        ("answer without description", lambda d: d["paths"]["/v1/users"]["get"]["responses"]["200"].pop(
            "description")),
        ("security scheme in the body", lambda d: d["components"]["securitySchemes"]["session"].update(
            {"in": "body"})),
        ("parameter without a location", lambda d: d["paths"]["/v1/notifications"]["get"]["parameters"][0].pop(
            "in")),
        ("OpenAPI 3.0 version", lambda d: d.update({"openapi": "3.0.3"})),
    ])
    def test_a_broken_document_is_refused(self, document, validator, label, breakage):
        broken = copy.deepcopy(document)
        breakage(broken)
        assert list(validator.iter_errors(broken)), label

    def test_every_schema_object_is_valid_json_schema_2020_12(self, document):
        bad = {}
        for where, schema in schema_objects(document):
            try:
                jsonschema.Draft202012Validator.check_schema(schema)
            except jsonschema.SchemaError as e:
                bad[where] = e.message
        assert bad == {}


class TestConsistency:
    def test_every_reference_resolves(self, document):
        missing = []
        for pointer in set(refs(document)):
            try:
                resolve(document, pointer)
            except (KeyError, IndexError, TypeError):
                missing.append(pointer)
        assert sorted(missing) == []

    def test_path_parameters_match_the_path_templates(self, document):
        wrong = {}
        for path, method, op in operations(document):
            in_path = set(re.findall(r"{([^}]+)}", path))
            declared = [p for p in op.get("parameters", []) + document["paths"][path].get("parameters", [])
                        if p.get("in") == "path"]
            names = [p["name"] for p in declared]
            if sorted(names) != sorted(in_path) or not all(p.get("required") for p in declared):
                wrong[f"{method.upper()} {path}"] = names
        assert wrong == {}

    def test_operations_have_unique_ids_declared_tags_and_known_security(self, document):
        ids = [op["operationId"] for _, _, op in operations(document)]
        assert len(ids) == len(set(ids))
        tags = {t["name"] for t in document["tags"]}
        schemes = set(document["components"]["securitySchemes"])
        for path, method, op in operations(document):
            label = f"{method.upper()} {path}"
            assert op["tags"] and set(op["tags"]) <= tags, label
            for requirement in op.get("security", document["security"]):
                assert set(requirement) <= schemes, label

    def test_every_operation_documents_its_error_answers(self, document):
        # A guarded route can always be refused (401) and find the database unreadable (503); a route
        # with a body can always be sent one that is too large (413).
        missing = {}
        for path, method, op in operations(document):
            need = set()
            if op.get("security", document["security"]):
                need |= {"401", "503"}
            if "requestBody" in op:
                need |= {"400", "413"}
            if op.get("parameters"):
                need.add("400")
            lacking = need - set(op["responses"])
            if lacking:
                missing[f"{method.upper()} {path}"] = sorted(lacking)
        assert missing == {}

    def test_the_socket_protocol_reference_it_links_exists(self, document):
        assert "(socket-protocol.md)" in document["info"]["description"]
        assert (ROOT / "docs" / "socket-protocol.md").is_file()


def test_the_checked_in_document_is_what_the_generator_writes():
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "openapi.py"), "--check"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
