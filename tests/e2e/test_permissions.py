"""Master role and first account at start-up, against the real binary and a real MariaDB."""

import json

import pytest

from helpers import bcrypt_check

SYSTEM_PERMISSIONS = [
    "equipment_documentation.view",
    "equipment_documentation.edit",
    "equipment_documentation.create",
    "group_tasks.history",
    "group_tasks.install_global_python_packages",
    "group_tasks.checking_for_category_group_changes",
    "all_users.action.change_role",
    "all_users.action.delete_user",
    "all_users.action.user_deactivation",
    "all_users.create_new_user",
    "scanner.use_scanners",
    "admin_area.roles.create_new_role",
    "admin_area.roles.update_role",
    "admin_area.roles.delete_role",
    "admin_area.roles.move_role_up_down",
    "admin_area.logs",
    "admin_area.manage.check_which_categories_are_available",
    "admin_area.manage.add_log_manager_server_connection",
    "admin_area.manage.remove_log_manager_server_connection",
    "user_profile.api_keys",
    "consoles.view",
]
TEMPLATES = ["new_task", "reload_group_config", "install_python_packages", "view"]


def category_permissions(category):
    return [f"group_tasks.overview.{category}.{t}" for t in TEMPLATES]


def write_group(workdir, folder, category):
    path = workdir / "groupTasks" / "groups" / folder
    path.mkdir(parents=True, exist_ok=True)
    (path / "index.json").write_text(json.dumps(
        {"category": category, "name": folder, "tasks": [{"name": "one", "scriptPath": "one.py"}]}))


def master_role(db):
    roles = db.query("SELECT id, master, display_name, description, sorting_order FROM roles WHERE master = 1")
    assert len(roles) == 1, roles
    return roles[0]


def rows_of(db, role_id):
    return sorted(r["permission_id"] for r in db.query(
        "SELECT permission_id FROM role_permissions WHERE role_id = %s", (role_id,)))


def all_rows(db):
    return sorted((r["role_id"], r["permission_id"]) for r in db.query(
        "SELECT role_id, permission_id FROM role_permissions"))


def test_start_aligns_master_role_with_two_categories_and_a_second_start_changes_nothing(
        start_server, fresh_db, tmp_path):
    workdir = tmp_path / "srv"
    write_group(workdir, "b_production", "Production")
    write_group(workdir, "a_lab", "Lab")
    server = start_server(db=fresh_db, workdir=workdir, dotenv={"MASTER_ACCOUNT_EMAIL": "ops@example.test"})

    role = master_role(fresh_db)
    assert (role["display_name"], role["description"], role["sorting_order"]) == ("Admin", "Management board", 0)
    assert len(role["id"]) == 36
    expected = SYSTEM_PERMISSIONS + category_permissions("lab") + category_permissions("production")
    assert rows_of(fresh_db, role["id"]) == sorted(expected)
    assert len(expected) == 29

    users = fresh_db.query("SELECT id, role_id, username, email, password, avatar, deactivated FROM users")
    assert len(users) == 1
    admin = users[0]
    assert (admin["role_id"], admin["username"], admin["email"], admin["deactivated"]) == (
        role["id"], "admin", "ops@example.test", 0)
    assert admin["password"] != server.master_password
    assert admin["password"].startswith("$2b$10$")
    assert bcrypt_check(server.master_password, admin["password"])

    server.wait_log("No users found. Master account was created:")
    server.wait_log("Username: admin")
    assert server.master_password not in server.stdout() + server.stderr()

    before = all_rows(fresh_db)
    server.stop()
    second = start_server(db=fresh_db, workdir=workdir)
    assert all_rows(fresh_db) == before
    assert [r["id"] for r in fresh_db.query("SELECT id FROM roles")] == [role["id"]]
    assert fresh_db.query("SELECT COUNT(*) AS n FROM users") == [{"n": 1}]
    # Both servers append to the same workdir/stderr.log: the first account was announced once.
    assert second.stderr().count("No users found") == 1


def test_category_removed_on_disk_loses_its_names_from_every_role_at_next_start(start_server, fresh_db, tmp_path):
    workdir = tmp_path / "srv"
    write_group(workdir, "production", "Production")
    write_group(workdir, "lab", "Lab")
    server = start_server(db=fresh_db, workdir=workdir)
    master_id = master_role(fresh_db)["id"]
    fresh_db.execute("INSERT INTO roles (id, master, display_name, description, sorting_order)"
                     " VALUES ('role-2', 0, 'Operators', '', 1)")
    for name in ["group_tasks.overview.lab.view", "group_tasks.overview.lab.new_task",
                 "group_tasks.overview.production.view", "custom.granted.elsewhere"]:
        fresh_db.execute("INSERT INTO role_permissions (role_id, permission_id) VALUES ('role-2', %s)", (name,))
    server.stop()

    (workdir / "groupTasks" / "groups" / "lab" / "index.json").unlink()
    (workdir / "groupTasks" / "groups" / "lab").rmdir()
    start_server(db=fresh_db, workdir=workdir)

    assert rows_of(fresh_db, master_id) == sorted(SYSTEM_PERMISSIONS + category_permissions("production"))
    # Only names the master role held are examined: the one granted elsewhere stays.
    assert rows_of(fresh_db, "role-2") == ["custom.granted.elsewhere", "group_tasks.overview.production.view"]


@pytest.mark.parametrize("setting", [{"env": {"MASTER_ACCOUNT_PASSWORD": None}},
                                     {"dotenv": {"MASTER_ACCOUNT_PASSWORD": ""}}],
                         ids=["unset", "empty"])
def test_without_master_password_no_account_is_created_and_the_console_names_the_setting(
        start_server, fresh_db, setting):
    server = start_server(db=fresh_db, **setting)

    line = server.wait_log("MASTER_ACCOUNT_PASSWORD")
    assert line["level"] == "error"
    assert fresh_db.query("SELECT COUNT(*) AS n FROM users") == [{"n": 0}]
    assert "Master account was created" not in server.stderr()
    # The master role is aligned all the same (no category loaded: the 21 system permissions).
    assert rows_of(fresh_db, master_role(fresh_db)["id"]) == sorted(SYSTEM_PERMISSIONS)
