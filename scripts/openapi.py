#!/usr/bin/python3
"""Writes swagger/openapi.json, the OpenAPI 3.1 reference of the HTTP API under /v1.

    scripts/openapi.py           rewrite swagger/openapi.json
    scripts/openapi.py --check   exit 1 (and say so) when swagger/openapi.json differs from what this
                                 script writes

The checked-in JSON file is what the server serves under /swagger/; this script is its one source, so
that the answers shared by many routes (401, 503, ...) and the records are written once. A unit test
compares the document's paths and methods with the router's table, another validates it against the
OpenAPI 3.1 schema and compares its record schemas with the keys the server writes.
"""

import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGET = ROOT / "swagger" / "openapi.json"


def ref(name):
    return {"$ref": f"#/components/schemas/{name}"}


def answer(name):
    return {"$ref": f"#/components/responses/{name}"}


# ---- schema helpers -----------------------------------------------------------------------------------

TEXT = {"type": "string"}
UUID = {"type": "string", "format": "uuid", "description": "UUID version 4, lower-case hex with hyphens"}
# Unset times are written as the zero time.
TIME = {"type": "string", "format": "date-time",
        "description": "RFC 3339; 0001-01-01T00:00:00Z when not set"}
U8 = {"type": "integer", "minimum": 0, "maximum": 255}
INT = {"type": "integer"}
BOOL = {"type": "boolean"}
ANY = {"description": "any JSON value, passed on as it was given"}


def text(description):
    return {"type": "string", "description": description}


def with_description(schema, description):
    return {**schema, "description": description}


def nullable_list(items, description=None):
    """A list that the server writes as null when it is empty and was never filled."""
    schema = {"type": ["array", "null"], "items": items}
    if description:
        schema["description"] = description
    return schema


def answer_record(properties, description=None):
    """A record the server sends: every key is always present."""
    schema = {"type": "object", "properties": properties, "required": list(properties)}
    if description:
        schema["description"] = description
    return schema


def request_record(properties, required=(), description=None):
    """A request body: keys are matched without regard to letter case, unknown keys are ignored."""
    schema = {"type": "object", "properties": properties}
    if required:
        schema["required"] = list(required)
    if description:
        schema["description"] = description
    return schema


GROUP_TASK_STATUS = {
    "type": "integer", "enum": [0, 1, 2, 3, 4, 5, 6, 7],
    "description": "1 finished, 2 running, 3 canceled, 4 failed, 5 input required, 6 paused, "
                   "7 undo ended (0 in an empty record)",
}

SCHEMAS = {
    "UserLoginRequest": request_record({
        "Username": {"type": "string", "minLength": 2, "maxLength": 20,
                     "description": "2 to 20 characters (code points)"},
        "Password": {"type": "string", "contentEncoding": "base64",
                     "description": "standard Base64 of the password, which is 6 to 64 bytes long"},
    }, required=["Username", "Password"]),
    "UserLoginResponse": answer_record({
        "Session": text("the session token: 36 characters, \"-\" at positions 9, 14, 19 and 24, letters "
                        "and digits elsewhere; sent as X-Authorization from now on"),
    }),
    "StatusOk": answer_record({"status": {"const": "ok"}}),
    "MessageOk": answer_record({"message": {"const": "ok"}}),
    "UserSessionSocket": answer_record({
        "IdForDeletion": with_description(UUID, "names the session for DELETE /v1/user/session/{idForDeletion}"),
        "UserAgent": TEXT,
        "ConnectionStatus": {"type": "integer", "enum": [0, 1], "description": "1 while a socket of the "
                             "session is open"},
        "LastUsed": TIME,
        "ExpiresAt": TIME,
    }),
    "UserApiKey": answer_record({
        "Id": UUID,
        "Token": TEXT,
        "UserId": TEXT,
        "Name": TEXT,
        "UsageCount": {"type": "integer", "minimum": 0},
        "CreatedAt": TIME,
        "LastUsed": TIME,
    }),
    "UserProfileResponse": answer_record({
        "Email": TEXT,
        "Sessions": nullable_list(ref("UserSessionSocket"), "null when the user has no session"),
        "ApiKeys": nullable_list(ref("UserApiKey"), "null when the user has no API key"),
    }),
    "AllUsers": answer_record({
        "Id": TEXT,
        "RoleId": TEXT,
        "Avatar": text("file name below /avatars/, or empty"),
        "Username": TEXT,
        "ConnectionStatus": {"type": "integer", "enum": [0, 1], "description": "1 while the user has an "
                             "open socket"},
        "Deactivated": BOOL,
        "LastOnline": TIME,
    }),
    "UserInfoResponse": answer_record({
        "UserId": TEXT,
        "Username": TEXT,
        "Avatar": text("file name below /avatars/, or empty"),
        "Permissions": nullable_list(TEXT, "the permissions of the caller's role"),
        "AvailableCategories": nullable_list(TEXT, "every loaded group task category, sorted; null when "
                                             "none is loaded"),
        "Users": nullable_list(ref("AllUsers")),
        "TotalNotifications": INT,
    }),
    "Role": answer_record({
        "Id": TEXT,
        "Master": BOOL,
        "DisplayName": TEXT,
        "Description": TEXT,
        "SortingOrder": INT,
        "UpdatedAt": TIME,
        "CreatedAt": TIME,
    }),
    "UsersResponse": answer_record({
        "RoleId": text("the caller's role"),
        "Users": nullable_list(ref("AllUsers")),
        "Roles": nullable_list(ref("Role")),
    }),
    "RolePermissions": answer_record({
        "RoleId": TEXT,
        "Permissions": nullable_list(TEXT),
    }),
    "AdminAreaRolesResponse": answer_record({
        "Roles": nullable_list(ref("Role")),
        "RolesPermissions": nullable_list(ref("RolePermissions")),
    }),
    "GlobalInputs": answer_record({
        "parameterName": TEXT,
        "type": TEXT,
        "displayName": TEXT,
        "options": ANY,
    }),
    "TaskParameter": answer_record({
        "parameterName": TEXT,
        "type": TEXT,
        "displayName": TEXT,
        "global": BOOL,
        "options": ANY,
    }),
    "Task": answer_record({
        "name": TEXT,
        "onFinish": text("\"pause\" pauses the task after this step"),
        "undoPossible": BOOL,
        "repeatPossible": BOOL,
        "scriptPath": TEXT,
        "parameters": nullable_list(ref("TaskParameter")),
    }),
    "Group": answer_record({
        "category": TEXT,
        "id": text("the group's folder name"),
        "name": TEXT,
        "globalInputs": nullable_list(ref("GlobalInputs")),
        "tasks": nullable_list(ref("Task")),
    }),
    "CategoryGroup": answer_record({
        "category": text("empty when the category is not loaded"),
        "groups": nullable_list(ref("Group")),
    }),
    "GroupTasks": answer_record({
        "Id": TEXT,
        "CreatorUserId": TEXT,
        "Category": TEXT,
        "GroupId": TEXT,
        "GroupName": TEXT,
        "Description": TEXT,
        "CurrentTasksStep": U8,
        "NumberOfSteps": U8,
        "Status": GROUP_TASK_STATUS,
        "GlobalInputs": text("JSON text: a list of {\"parameterName\", \"value\"} objects, or null"),
        "StartedAt": TIME,
        "EndedAt": TIME,
        "RememberId": TEXT,
    }),
    "GroupTaskSteps": answer_record({
        "Id": TEXT,
        "GroupTasksId": TEXT,
        "CreatorUserId": TEXT,
        "Step": U8,
        "Status": GROUP_TASK_STATUS,
        "Log": text("the script's output (so far, while the step runs)"),
        "Inputs": text("JSON text of the step's inputs; for a step waiting for input, the values typed so "
                       "far"),
        "Files": text("JSON text: a list of {\"OriginalFileName\", \"SystemFileName\"} objects"),
        "StartedAt": TIME,
        "EndedAt": TIME,
        "LockedByUserId": text("for a step waiting for input: the user holding a lock on its task"),
    }),
    "GroupTasksResponse": answer_record({
        "CategoryGroup": ref("CategoryGroup"),
        "GroupTasks": nullable_list(ref("GroupTasks"), "one page, newest first, 5 per page"),
        "TotalPages": INT,
    }),
    "GetGroupTaskStepsResponse": answer_record({
        "GroupTask": ref("GroupTasks"),
        "GroupTaskSteps": nullable_list(ref("GroupTaskSteps")),
    }),
    "ApiGroupTaskRequest": request_record({
        "Category": TEXT,
        "GroupId": text("the group's id (folder name) in the category"),
        "Description": TEXT,
        "GlobalInputs": {
            "type": ["array", "null"],
            "items": {"type": ["object", "null"], "additionalProperties": {"type": ["string", "null"]}},
            "description": "objects whose members name global inputs of the group and give their values; "
                           "every global input needs a non-empty value in one of them",
        },
    }, required=["Category", "GroupId", "Description", "GlobalInputs"]),
    "ErrorResponse": answer_record({
        "FailedField": text("record and field, e.g. ApiGroupTaskRequest.Description"),
        "Tag": text("the rule that failed, e.g. required"),
        "Value": text("the rule's parameter; empty for rules without one"),
    }),
    "ParseError": answer_record({
        "message": {"const": "Failed to parse body"},
        "error": text("the decoder's reason"),
    }),
    "EquipmentNote": request_record({
        "Image": text("a new picture as a data URL (data:image/png;base64,...), the file name of a picture "
                      "kept, or empty"),
        "Description": TEXT,
    }),
    "CreateEquipmentDocumentationRequest": request_record({
        "stockItemId": {"type": "string", "pattern": "^[0-9]+$"},
        "type": {"type": "integer", "minimum": 1, "maximum": 255},
        "title": {"type": "string", "minLength": 1, "maxLength": 60},
        "notes": {"type": ["array", "null"], "items": ref("EquipmentNote")},
    }, required=["stockItemId", "type", "title", "notes"]),
    "EditEquipmentDocumentationRequest": request_record({
        "documentationId": TEXT,
        "type": {"type": "integer", "minimum": 1, "maximum": 255},
        "title": {"type": "string", "minLength": 1, "maxLength": 60},
        "notes": {"type": ["array", "null"], "items": ref("EquipmentNote"),
                  "description": "the whole new list; pictures named by no note are removed"},
    }, required=["type", "title", "notes"]),
    "EquipmentDocumentation": answer_record({
        "Id": TEXT,
        "StockItemId": TEXT,
        "Type": U8,
        "Title": TEXT,
        "Notes": text("JSON text: a list of {\"Image\", \"Description\"} objects (Image a file name below "
                      "/equipmentdocumentation/{Id}/, or empty), or null"),
        "CreatedByUserId": TEXT,
        "CreatedAt": TIME,
        "UpdatedAt": TIME,
    }),
    "EquipmentDocumentationResponse": answer_record({
        "Status": {"type": "integer", "description": "200 when documentation was found; otherwise the "
                   "inventory service's status for the stock item (200, 404, 401, or 0 when it was not "
                   "reachable)"},
        "Documentations": nullable_list(ref("EquipmentDocumentation"), "one page, newest first, 3 per page"),
        "TotalPages": INT,
    }),
    "Notification": answer_record({
        "Id": TEXT,
        "Type": U8,
        "UserId": TEXT,
        "Title": TEXT,
        "CreatedAt": TIME,
    }),
    "NotificationsResponse": answer_record({
        "Notifications": nullable_list(ref("Notification"), "one page, newest first, 10 per page"),
        "TotalPages": INT,
    }),
    "AddNotificationRequest": request_record({
        "Type": {"type": "integer", "minimum": 1, "maximum": 255},
        "UserIds": {"type": ["array", "null"], "items": TEXT},
        "NeededPermission": text("every user whose role holds this permission"),
        "RoleIds": {"type": ["array", "null"], "items": TEXT},
        "Title": {"type": "string", "minLength": 1, "maxLength": 255},
    }, required=["Type", "Title"], description="At least one of UserIds, NeededPermission and RoleIds must "
       "name a receiver; each receiving user gets one notification."),
    "MachinesBody": request_record({
        "Location": {"type": "integer", "description": "stock location id in the inventory service"},
        "WhitelistParts": {"type": ["array", "null"], "items": INT,
                           "description": "when not empty, only entries of these part ids remain"},
        "BlacklistParts": {"type": ["array", "null"], "items": INT,
                           "description": "entries of these part ids are dropped (before the whitelist)"},
    }),
    "StockEntry": answer_record({
        "Notes": TEXT,
        "Status": INT,
        "Part": INT,
        "part_detail": answer_record({"Name": TEXT, "Thumbnail": TEXT}),
    }),
    "LogManagerServerConnection": answer_record({
        "Id": TEXT,
        "DisplayName": TEXT,
        "Address": TEXT,
        "CreatedAt": TIME,
    }),
    "Scanner": answer_record({
        "Id": TEXT,
        "Name": TEXT,
        "UsedByUserId": text("the user whose scans it sends, or empty"),
        "UserAgent": TEXT,
        "LastUsed": TIME,
        "RegisteredAt": TIME,
    }),
}

# ---- answers --------------------------------------------------------------------------------------------


def plain(description, body):
    """An answer with a fixed text/plain body (a bare status carries its reason phrase)."""
    return {"description": description, "content": {"text/plain": {"schema": {"type": "string", "const": body}}}}


def retry_after(seconds):
    return {"Retry-After": {"description": f"seconds to wait before asking again ({seconds})",
                            "schema": {"type": "integer", "const": seconds}}}


RESPONSES = {
    "BadRequest": plain("The route parameters, query or body cannot be read or fail validation.",
                        "Bad Request"),
    "Unauthorized": plain("Neither header admits the request (no X-Authorization or X-Api-Key of 36 "
                          "characters, an unknown or expired session, an unknown key, a key whose owner "
                          "is deactivated or lost user_profile.api_keys), or the caller lacks the "
                          "permission the route needs.", "Unauthorized"),
    "PayloadTooLarge": plain("The request body is larger than 100 MiB; it is refused before it is read "
                             "and the connection is closed.", "Request Entity Too Large"),
    "UnprocessableEntity": plain("The request was read but cannot be carried out.", "Unprocessable Entity"),
    "InternalServerError": plain("Storing or reading what the request needs failed; the console log says "
                                 "why.", "Internal Server Error"),
    "DatabaseUnavailable": {
        "description": "The database could not be read (for the access check or the handler's own "
                       "reads); nothing was changed, the session or key may well be valid.",
        "headers": retry_after(5),
        "content": {"text/plain": {"schema": {"type": "string", "const": "Service Unavailable"}}},
    },
    "InventoryBusy": {
        "description": "The inventory service client has no free slot: too many requests to it are under "
                       "way.",
        "headers": retry_after(1),
        "content": {"text/plain": {"schema": {"type": "string", "const": "Service Unavailable"}}},
    },
}


def json_answer(description, schema):
    return {"description": description, "content": {"application/json": {"schema": schema}}}


def bad_request(why):
    return {**RESPONSES["BadRequest"], "description": why}


def unauthorized(why):
    return {**RESPONSES["Unauthorized"], "description": RESPONSES["Unauthorized"]["description"] + " " + why}


def unprocessable(why):
    return {**RESPONSES["UnprocessableEntity"], "description": why}


def server_error(why):
    return {**RESPONSES["InternalServerError"], "description": why}


# ---- request bodies -------------------------------------------------------------------------------------

FORM_NOTE = ("Form and multipart fields and XML elements are named like the JSON keys (letter case "
             "ignored); a list is given as the same field repeated, a JSON-valued field as JSON text. An "
             "XML body is <AnyRoot><Key>value</Key>...</AnyRoot> without a DOCTYPE.")


def form_schema(name):
    """The record as form fields: JSON-valued fields become text holding JSON."""
    props = {}
    for key, schema in SCHEMAS[name]["properties"].items():
        types = schema.get("type")
        if isinstance(types, list) and "array" in types and schema.get("items", {}).get("type") not in (
                "string", "integer"):
            props[key] = {"type": "string", "contentMediaType": "application/json",
                          "description": "JSON text of the list"}
        else:
            props[key] = {k: v for k, v in schema.items() if k != "description"}
            if isinstance(types, list) and "array" in types:
                props[key]["type"] = "array"
    out = {"type": "object", "properties": props}
    if "required" in SCHEMAS[name]:
        out["required"] = SCHEMAS[name]["required"]
    return out


def body(name, description):
    form = form_schema(name)
    return {
        "required": True,
        "description": description + " " + FORM_NOTE,
        "content": {
            "application/json": {"schema": ref(name)},
            "application/x-www-form-urlencoded": {"schema": form},
            "multipart/form-data": {"schema": form},
            "application/xml": {"schema": {**form, "xml": {"name": name}}},
        },
    }


# ---- parameters -----------------------------------------------------------------------------------------


def path_param(name, description, schema=None):
    return {"name": name, "in": "path", "required": True, "description": description,
            "schema": schema or {"type": "string"}}


PAGE = {"name": "page", "in": "query", "required": False,
        "description": "1-based page; absent, 0 or negative give the first page",
        "schema": {"type": "integer"}}
CATEGORY = path_param("category", "group task category as loaded (letter case as in its groups); the "
                      "permission check compares it in lower case")
GROUP_TASK_ID = path_param("groupTaskId", "the group task's id")
STOCK_ITEM_ID = path_param("stockItemId", "stock item id in the inventory service, digits only",
                           {"type": "string", "pattern": "^[0-9]+$"})

# ---- operations -----------------------------------------------------------------------------------------

GUARDED = [{"session": []}, {"apiKey": []}]


def operation(tag, op_id, summary, responses, description=None, parameters=None, request_body=None,
              open_route=False):
    op = {"tags": [tag], "operationId": op_id, "summary": summary}
    if description:
        op["description"] = description
    if parameters:
        op["parameters"] = parameters
    if request_body:
        op["requestBody"] = request_body
    merged = dict(responses)
    if request_body is not None:
        merged.setdefault("413", answer("PayloadTooLarge"))
    if not open_route:
        merged.setdefault("401", answer("Unauthorized"))
        merged.setdefault("503", answer("DatabaseUnavailable"))
    op["responses"] = dict(sorted(merged.items()))
    op["security"] = [] if open_route else GUARDED
    return op


PATHS = {
    "/v1/user/auth/login": {"post": operation(
        "user", "UserLogin", "Log in: a new session",
        {
            "200": json_answer("The session token.", ref("UserLoginResponse")),
            "400": bad_request("The body cannot be read or validated, the password is not Base64 or not 6 "
                               "to 64 bytes long, the user name is unknown or the password wrong: one "
                               "answer for all, so an unknown name cannot be told from a wrong password."),
            "401": plain("The user is deactivated (the password was right). No session is made.",
                         "Unauthorized"),
            "429": {"description": "Too many failed logins for this account or from this address; the "
                                   "attempt was not checked.",
                    "headers": {"Retry-After": {"description": "seconds until the lock ends",
                                                "schema": {"type": "integer"}}},
                    "content": {"text/plain": {"schema": {"type": "string", "const": "Too Many Requests"}}}},
            "500": server_error("A session token could not be made or stored."),
            "503": answer("DatabaseUnavailable"),
        },
        description="The only route besides the equipment thumbnail that needs no session or key. The "
                    "session's User-Agent is the request's.",
        request_body=body("UserLoginRequest", "User name and Base64 password."),
        open_route=True)},
    "/v1/user/auth/logout": {"delete": operation(
        "user", "UserLogout", "Log out: end the session in use",
        {
            "201": plain("The session of X-Authorization is deleted and its sockets are closed (code "
                         "4002). Admitted by an API key, nothing is deleted.", "Created"),
            "500": server_error("The session could not be deleted; it still admits."),
        })},
    "/v1/user/session/{idForDeletion}": {"delete": operation(
        "user", "SignOutSession", "End one of the caller's own sessions",
        {
            "200": json_answer("The session is deleted and its sockets closed (code 4002); also the answer "
                               "when the caller has no session of that id.", ref("StatusOk")),
            "400": bad_request("The route parameter cannot be read."),
            "500": server_error("The session could not be deleted; it still admits."),
        },
        parameters=[path_param("idForDeletion", "IdForDeletion of the session (from the profile's "
                               "session list)")])},
    "/v1/user/avatar": {"post": operation(
        "user", "UpdateAvatar", "Replace the caller's avatar",
        {
            "200": {"description": "Stored as /avatars/{new name}; every open socket is told (message "
                                   "10). Empty body."},
            "400": bad_request("No multipart form, or no file in the field \"file\"."),
            "413": plain("The file is larger than 5,242,880 bytes (or the body larger than 100 MiB).",
                         "Request Entity Too Large"),
            "422": unprocessable("The file part's Content-Type is not exactly image/png, image/jpeg, "
                                 "image/jpg or image/gif (no parameters, lower case)."),
            "500": {"description": "The file could not be written (the body is the error text) or the "
                                   "user's row not updated.",
                    "content": {"text/plain": {"schema": {"type": "string"}}}},
        },
        request_body={
            "required": True,
            "content": {"multipart/form-data": {
                "schema": {"type": "object", "required": ["file"],
                           "properties": {"file": {"type": "string", "contentMediaType": "application/octet-stream",
                                                   "description": "the picture, at most 5,242,880 bytes"}}},
                "encoding": {"file": {"contentType": "image/png, image/jpeg, image/jpg, image/gif"}},
            }},
        })},
    "/v1/user/profile": {"get": operation(
        "user", "GetUserProfile", "The caller's e-mail, sessions and API keys",
        {"200": json_answer("The profile; API keys are listed with their tokens.", ref("UserProfileResponse"))})},
    "/v1/user": {"get": operation(
        "user", "UserInfo", "The caller, its permissions, the categories, all users and its notification count",
        {"200": json_answer("What the console loads after login. A failed read gives empty fields.",
                            ref("UserInfoResponse"))})},
    "/v1/users": {"get": operation(
        "users", "GetUsers", "All users and roles",
        {"200": json_answer("Every user with its live connection status, every role, and the caller's role.",
                            ref("UsersResponse"))})},
    "/v1/grouptasks/{category}": {"get": operation(
        "grouptasks", "GetGroupTasks", "One page of a category's group tasks",
        {
            "200": json_answer("The category's definition (empty when not loaded) and one page of its "
                               "tasks.", ref("GroupTasksResponse")),
            "400": bad_request("The route parameter or the page cannot be read."),
            "401": unauthorized("Needs group_tasks.overview.{category}.view."),
        },
        parameters=[CATEGORY, PAGE])},
    "/v1/grouptasks/start": {"post": operation(
        "grouptasks", "StartGroupTask", "Start a group task",
        {
            "200": plain("Started; the answer does not carry the task's id (follow it over the socket).",
                         "OK"),
            "400": {
                "description": "The body cannot be read (JSON {message, error}) or fails validation (JSON "
                               "list of field errors); the category is not loaded or has no group of that "
                               "id (padded form: callback({\"err\":\"Category not found\"}); or "
                               "callback({\"err\":\"GroupId not found\"}); with X-Content-Type-Options: "
                               "nosniff); GlobalInputs is not a list of objects with string values "
                               "(plain \"Bad Request\").",
                "content": {
                    "application/json": {"schema": {"oneOf": [
                        {"type": "array", "items": ref("ErrorResponse")}, ref("ParseError")]}},
                    "text/javascript": {"schema": {"type": "string", "enum": [
                        'callback({"err":"Category not found"});',
                        'callback({"err":"GroupId not found"});']}},
                    "text/plain": {"schema": {"type": "string", "const": "Bad Request"}},
                },
            },
            "401": unauthorized("Needs user_profile.api_keys and group_tasks.overview.{category}.new_task "
                                "for the body's category."),
            "422": unprocessable("The group has no tasks, or a global input of the group has no non-empty "
                                 "value in GlobalInputs."),
            "500": server_error("The task could not be stored."),
        },
        description="Meant for programs with an API key. The stored global inputs are the group's, in the "
                    "group's order; names that are no global input of the group are dropped.",
        request_body=body("ApiGroupTaskRequest", "The task to start."))},
    "/v1/grouptasks/{category}/steps/{groupTaskId}": {"get": operation(
        "grouptasks", "GetGroupTaskSteps", "One group task with its steps",
        {
            "200": json_answer("The task and its steps; a step waiting for input shows the values typed "
                               "so far and who holds its lock.", ref("GetGroupTaskStepsResponse")),
            "400": bad_request("A route parameter cannot be read."),
            "401": unauthorized("Needs group_tasks.overview.{category}.view; also the answer when no task "
                                "of that id belongs to the category."),
        },
        parameters=[CATEGORY, GROUP_TASK_ID])},
    "/v1/grouptasks/{category}/cancel/{groupTaskId}": {"post": operation(
        "grouptasks", "CancelGroupTask", "Cancel a group task",
        {
            "200": json_answer("Canceled: a running script is stopped and its step and task are stored "
                               "canceled once it has ended; a waiting, paused or failed task is canceled "
                               "at once.", ref("StatusOk")),
            "400": bad_request("A route parameter cannot be read."),
            "401": unauthorized("Needs group_tasks.overview.{category}.new_task."),
            "404": plain("No group task of that id in that category.", "Not Found"),
            "409": plain("The task has already ended (finished, undo ended or canceled).", "Conflict"),
            "500": server_error("The database failed; the task is left as it was."),
        },
        parameters=[CATEGORY, GROUP_TASK_ID])},
    "/v1/equipment/documentations/{stockItemId}": {"get": operation(
        "equipment", "GetEquipmentDocumentations", "One page of a stock item's documentation",
        {
            "200": json_answer("One page; without documentation, Status tells whether the inventory "
                               "service knows the item.", ref("EquipmentDocumentationResponse")),
            "400": bad_request("stockItemId is not digits only, or the page is not an integer."),
            "401": unauthorized("Needs equipment_documentation.view."),
            "500": server_error("The inventory service request failed."),
            "503": {"description": "The permission or the documentation could not be read (Retry-After 5), "
                                   "or the inventory client has no free slot (Retry-After 1).",
                    "headers": {"Retry-After": {"schema": {"type": "integer", "enum": [1, 5]}}},
                    "content": {"text/plain": {"schema": {"type": "string", "const": "Service Unavailable"}}}},
        },
        parameters=[STOCK_ITEM_ID, PAGE])},
    "/v1/equipment/documentation/create": {"post": operation(
        "equipment", "CreateEquipmentDocumentation", "Document a stock item",
        {
            "200": json_answer("Stored; new pictures are saved below /equipmentdocumentation/{Id}/.",
                               ref("MessageOk")),
            "400": bad_request("The body cannot be read or fails validation (stockItemId digits only, type "
                               "not 0, title 1 to 60 characters, notes given)."),
            "401": unauthorized("Needs equipment_documentation.create."),
            "500": server_error("The notes are not a list of objects with string values, a picture is not "
                                "valid Base64, or a folder, file or row could not be written."),
        },
        request_body=body("CreateEquipmentDocumentationRequest", "The new documentation."))},
    "/v1/equipment/documentation/{stockItemId}/{documentationId}": {"get": operation(
        "equipment", "GetEquipmentDocumentation", "One documentation entry",
        {
            "200": json_answer("The entry; an empty record (empty texts, 0, zero times) when no entry of "
                               "that id belongs to the stock item.", ref("EquipmentDocumentation")),
            "400": bad_request("stockItemId is not digits only."),
            "401": unauthorized("Needs equipment_documentation.view."),
        },
        parameters=[STOCK_ITEM_ID, path_param("documentationId", "the entry's Id")])},
    "/v1/equipment/documentation/edit": {"post": operation(
        "equipment", "EditEquipmentDocumentation", "Change a documentation entry",
        {
            "200": json_answer("Stored; pictures that no note names any more are removed.", ref("MessageOk")),
            "400": bad_request("The body cannot be read or fails validation (type not 0, title 1 to 60 "
                               "characters, notes given)."),
            "401": unauthorized("Needs equipment_documentation.edit."),
            "500": server_error("No entry has that documentationId, the notes are not a list of objects "
                                "with string values, or a picture, folder or row could not be written."),
        },
        request_body=body("EditEquipmentDocumentationRequest", "The entry's new type, title and notes."))},
    "/v1/equipment/thumbnail/{stockItemId}": {"get": operation(
        "equipment", "GetEquipmentThumbnail", "A stock item's thumbnail from the inventory service",
        {
            "200": {"description": "The picture.",
                    "content": {"image/png": {"schema": {"type": "string", "contentMediaType": "image/png"}}}},
            "400": bad_request("stockItemId is not digits only."),
            "500": server_error("The inventory service could not give the picture."),
            "503": answer("InventoryBusy"),
        },
        description="Needs no session or key, so that the console can use it in an <img>.",
        parameters=[STOCK_ITEM_ID],
        open_route=True)},
    "/v1/adminarea/roles": {"get": operation(
        "adminarea", "GetRoles", "All roles with their permissions",
        {
            "200": json_answer("Every role and the permissions each holds.", ref("AdminAreaRolesResponse")),
            "401": unauthorized("Needs one of admin_area.roles.create_new_role, admin_area.roles.delete_role, "
                                "admin_area.roles.move_role_up_down and admin_area.roles.update_role."),
        })},
    "/v1/notifications": {
        "get": operation(
            "notifications", "GetNotifications", "One page of the caller's notifications",
            {
                "200": json_answer("One page, newest first.", ref("NotificationsResponse")),
                "400": bad_request("The page is not an integer."),
            },
            parameters=[PAGE]),
        "post": operation(
            "notifications", "AddNotification", "Notify users",
            {
                "200": plain("Stored for every receiver and pushed to their open sockets (message 41).", "OK"),
                "400": bad_request("The body cannot be read or fails validation (Type not 0, Title at most "
                                   "255 characters), or UserIds, NeededPermission and RoleIds are all empty."),
                "422": unprocessable("No user is named by UserIds, holds NeededPermission or has a role of "
                                     "RoleIds."),
                "500": server_error("A notification could not be stored for some receiver."),
            },
            request_body=body("AddNotificationRequest", "The notification and who receives it.")),
    },
    "/v1/machines": {"post": operation(
        "machines", "GetMachines", "The machines at a stock location",
        {
            "200": json_answer("The inventory service's stock entries at the location (at most 50), "
                               "filtered by the part lists; [] when none remains.",
                               {"type": "array", "items": ref("StockEntry")}),
            "400": bad_request("The body cannot be read (for example Location given as text)."),
            "500": server_error("The inventory request failed or its answer is not a stock list."),
            "503": {"description": "The database could not be read for the access check (Retry-After 5), "
                                   "or the inventory client has no free slot (Retry-After 1).",
                    "headers": {"Retry-After": {"schema": {"type": "integer", "enum": [1, 5]}}},
                    "content": {"text/plain": {"schema": {"type": "string", "const": "Service Unavailable"}}}},
        },
        request_body=body("MachinesBody", "The location and the part filters."))},
    "/v1/lmsc": {"get": operation(
        "lmsc", "GetConnectedLogManagerServers", "The log manager server connections",
        {"200": json_answer("Every stored connection; [] when there is none.",
                            {"type": "array", "items": ref("LogManagerServerConnection")})})},
    "/v1/scanners": {"get": operation(
        "scanners", "GetScanners", "The registered scanners",
        {
            "200": json_answer("Every registered scanner (its session is not shown).",
                               {"type": "array", "items": ref("Scanner")}),
            "401": unauthorized("Needs scanner.use_scanners."),
        })},
}

TAGS = [
    {"name": "user", "description": "Login, logout, sessions, the caller's own data and avatar."},
    {"name": "users", "description": "The user list."},
    {"name": "grouptasks", "description": "Group tasks: lists, steps, starting and canceling. Everything "
                                          "else about group tasks travels over the socket."},
    {"name": "equipment", "description": "Documentation of inventory stock items, and their thumbnails."},
    {"name": "adminarea", "description": "Role administration (changes travel over the socket)."},
    {"name": "notifications", "description": "The caller's notifications; notifying users."},
    {"name": "machines", "description": "Machines at a stock location of the inventory service."},
    {"name": "lmsc", "description": "Log manager server connections (changes travel over the socket)."},
    {"name": "scanners", "description": "Scanners registered over the socket."},
]

DESCRIPTION = """\
The HTTP API of the OpsDesk server. Live updates and most commands travel over the WebSocket endpoint \
/ws instead; its messages are described in [socket-protocol.md](socket-protocol.md).

Every route but the login and the equipment thumbnail needs a session token in X-Authorization or an \
API key in X-Api-Key (each exactly 36 characters). When X-Authorization is 36 characters long it alone \
decides; otherwise a 36-character X-Api-Key does. Permissions are checked by the routes themselves and \
a missing one answers 401 as well.

Paths match without regard to letter case and a trailing "/" is ignored. Every GET route also answers \
HEAD. A path that matches no route answers 404 with the text "Cannot METHOD PATH"; a path that has \
routes for other methods only answers 405 "Method Not Allowed" with an Allow header. OPTIONS is answered \
204 by the CORS step. Bodies over 100 MiB are refused with 413 before they are read. A status without \
content of its own is sent with its reason phrase as a text/plain body ("Bad Request").

Request bodies are read by their Content-Type: application/json (or any +json type), \
application/x-www-form-urlencoded, multipart/form-data, application/xml or text/xml; any other, or none, \
answers 400.
"""

DOCUMENT = {
    "openapi": "3.1.0",
    "info": {"title": "OpsDesk server API", "version": "1", "description": DESCRIPTION},
    "servers": [{"url": "/", "description": "the server that serves this page"}],
    "tags": TAGS,
    "security": GUARDED,
    "paths": PATHS,
    "components": {
        "securitySchemes": {
            "session": {"type": "apiKey", "in": "header", "name": "X-Authorization",
                        "description": "A session token from POST /v1/user/auth/login (36 characters). An "
                                       "expired or unknown one answers 401, also when X-Api-Key is valid."},
            "apiKey": {"type": "apiKey", "in": "header", "name": "X-Api-Key",
                       "description": "An API key token (36 characters) made on the profile page. Looked "
                                      "at only when X-Authorization is not 36 characters long. The key's "
                                      "owner needs user_profile.api_keys: a key whose owner lost it is "
                                      "deleted at its next use."},
        },
        "responses": RESPONSES,
        "schemas": SCHEMAS,
    },
}


def render():
    return json.dumps(DOCUMENT, indent=2, ensure_ascii=False) + "\n"


def main(argv):
    text = render()
    if argv[1:] == ["--check"]:
        current = TARGET.read_text(encoding="utf-8") if TARGET.exists() else ""
        if current != text:
            print(f"{TARGET.relative_to(ROOT)} is not what scripts/openapi.py writes: run scripts/openapi.py",
                  file=sys.stderr)
            return 1
        return 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    TARGET.parent.mkdir(exist_ok=True)
    TARGET.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
