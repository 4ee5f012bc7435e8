"""Schema creation and migration at start-up, and recovery from a MariaDB restart, against the real binary."""

import time

from helpers import db_session, db_user, http

# The schema as MariaDB reports it: (column, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY) in column order.
# json columns show as longtext, boolean as tinyint(1), and integer types with their display width.
# MUL marks the first column of a secondary index.
ID = ("id", "varchar(191)", "NO", "PRI")


def text(name, key=""):
    return (name, "longtext", "YES", key)


def time_col(name):
    return (name, "datetime(3)", "YES", "")


def u8(name, key=""):
    return (name, "tinyint(3) unsigned", "YES", key)


SCHEMA = {
    "users": [ID, text("role_id"), text("avatar"), text("username", "MUL"), text("email", "MUL"), text("password"),
              ("deactivated", "tinyint(1)", "YES", ""), time_col("last_online"), time_col("updated_at"),
              time_col("created_at")],
    "user_sessions": [ID, text("id_for_deletion"), text("user_id", "MUL"), text("user_agent"), time_col("last_used"),
                      time_col("expires_at")],
    "group_tasks": [ID, text("creator_user_id"), text("category", "MUL"), text("group_id"), text("group_name"),
                    text("description"), u8("current_tasks_step"), u8("number_of_steps"), u8("status", "MUL"),
                    text("global_inputs"), time_col("started_at"), time_col("ended_at")],
    "group_task_steps": [ID, text("group_tasks_id", "MUL"), text("creator_user_id"), u8("step"), u8("status", "MUL"),
                         ("log", "text", "YES", ""), ("inputs", "text", "YES", ""), ("files", "text", "YES", ""),
                         time_col("started_at"), time_col("ended_at")],
    "scanners": [ID, text("session"), text("name"), text("used_by_user_id"), text("user_agent"),
                 time_col("last_used"), time_col("registered_at")],
    "roles": [ID, ("master", "tinyint(1)", "YES", ""), text("display_name"), text("description"),
              ("sorting_order", "bigint(20)", "YES", ""), time_col("updated_at"), time_col("created_at")],
    "role_permissions": [text("role_id", "MUL"), text("permission_id", "MUL")],
    "user_api_keys": [ID, text("token", "MUL"), text("user_id", "MUL"), text("name"),
                      ("usage_count", "bigint(20) unsigned", "YES", ""), time_col("created_at"),
                      time_col("last_used")],
    "equipment_documentations": [ID, text("stock_item_id", "MUL"), u8("type"), text("title"), text("notes"),
                                 text("created_by_user_id"), time_col("created_at"), time_col("updated_at")],
    "notifications": [ID, u8("type"), text("user_id", "MUL"), text("title"), time_col("created_at")],
    "log_manager_server_connections": [ID, text("display_name"), text("address"), time_col("created_at")],
}


# (table, index, position, column, prefix length): text columns are indexed by a prefix.
SECONDARY_INDEXES = [
    ("group_tasks", "idx_group_tasks_category_started_at_id", 1, "category", 191),
    ("group_tasks", "idx_group_tasks_category_started_at_id", 2, "started_at", None),
    ("group_tasks", "idx_group_tasks_category_started_at_id", 3, "id", None),
    ("group_tasks", "idx_group_tasks_status", 1, "status", None),
    ("group_task_steps", "idx_group_task_steps_group_tasks_id", 1, "group_tasks_id", 191),
    ("group_task_steps", "idx_group_task_steps_status", 1, "status", None),
    ("users", "idx_users_username", 1, "username", 191),
    ("users", "idx_users_email", 1, "email", 191),
    ("user_sessions", "idx_user_sessions_user_id", 1, "user_id", 191),
    ("user_api_keys", "idx_user_api_keys_token", 1, "token", 191),
    ("user_api_keys", "idx_user_api_keys_user_id", 1, "user_id", 191),
    ("role_permissions", "idx_role_permissions_role_id", 1, "role_id", 191),
    ("role_permissions", "idx_role_permissions_permission_id", 1, "permission_id", 191),
    ("notifications", "idx_notifications_user_id_created_at_id", 1, "user_id", 191),
    ("notifications", "idx_notifications_user_id_created_at_id", 2, "created_at", None),
    ("notifications", "idx_notifications_user_id_created_at_id", 3, "id", None),
    ("equipment_documentations", "idx_equipment_documentations_stock_item_id_created_at_id", 1, "stock_item_id", 191),
    ("equipment_documentations", "idx_equipment_documentations_stock_item_id_created_at_id", 2, "created_at", None),
    ("equipment_documentations", "idx_equipment_documentations_stock_item_id_created_at_id", 3, "id", None),
]


def columns(db):
    rows = db.query(
        "SELECT TABLE_NAME AS t, COLUMN_NAME AS c, COLUMN_TYPE AS type, IS_NULLABLE AS n, COLUMN_KEY AS k,"
        " COLUMN_DEFAULT AS d FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()"
        " ORDER BY TABLE_NAME, ORDINAL_POSITION")
    found = {}
    for r in rows:
        found.setdefault(r["t"], []).append((r["c"], r["type"], r["n"], r["k"]))
        assert r["d"] in (None, "NULL"), f"{r['t']}.{r['c']} has a default: {r['d']!r}"
    return found


def snapshot(db):
    """Everything a migration could change: every table's full definition."""
    tables = [next(iter(r.values())) for r in db.query("SHOW TABLES")]
    return {t: db.query(f"SHOW CREATE TABLE `{t}`")[0]["Create Table"] for t in sorted(tables)}


def test_start_creates_the_eleven_tables_and_a_second_start_changes_nothing(start_server, fresh_db):
    server = start_server(db=fresh_db)
    server.stop()

    assert columns(fresh_db) == SCHEMA
    indexes = fresh_db.query(
        "SELECT TABLE_NAME AS t, INDEX_NAME AS i, SEQ_IN_INDEX AS n, COLUMN_NAME AS c, SUB_PART AS p,"
        " NON_UNIQUE AS nu FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()")
    assert sorted((r["t"], r["i"], r["n"], r["c"], r["p"]) for r in indexes) == sorted(
        [(t, "PRIMARY", 1, "id", None) for t in SCHEMA if t != "role_permissions"] + SECONDARY_INDEXES)
    assert all(r["nu"] == 1 for r in indexes if r["i"] != "PRIMARY"), indexes
    assert fresh_db.query("SELECT CONSTRAINT_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS"
                          " WHERE CONSTRAINT_SCHEMA = DATABASE()") == []
    tables = fresh_db.query(
        "SELECT TABLE_NAME AS t, ENGINE AS e, TABLE_COLLATION AS c FROM information_schema.TABLES"
        " WHERE TABLE_SCHEMA = DATABASE()")
    assert all(r["e"] == "InnoDB" and r["c"].startswith("utf8mb4") for r in tables), tables

    before = snapshot(fresh_db)
    start_server(db=fresh_db).stop()
    assert snapshot(fresh_db) == before


def test_a_missing_column_is_added_and_rows_are_kept(start_server, fresh_db):
    start_server(db=fresh_db).stop()
    fresh_db.execute("ALTER TABLE users DROP COLUMN last_online")
    fresh_db.execute("ALTER TABLE notifications DROP COLUMN title")
    fresh_db.execute(
        "INSERT INTO users (id, role_id, username, email, password, deactivated, created_at)"
        " VALUES ('u-kept', 'r1', 'kept', 'kept@example.test', 'x', 1, '2024-01-02 03:04:05.678')")

    start_server(db=fresh_db).stop()

    # Added in the same form as a created column (at the end of the table).
    found = columns(fresh_db)
    assert {t: sorted(c) for t, c in found.items()} == {t: sorted(c) for t, c in SCHEMA.items()}
    assert found["users"][-1] == time_col("last_online")
    assert fresh_db.query(
        "SELECT id, username, deactivated, last_online, DATE_FORMAT(created_at, '%Y-%m-%d %H:%i:%s.%f') AS c"
        " FROM users WHERE id = 'u-kept'") == [
        {"id": "u-kept", "username": "kept", "deactivated": 1, "last_online": None,
         "c": "2024-01-02 03:04:05.678000"}]


def test_statements_succeed_again_once_a_restarted_mariadb_is_back(start_server, fresh_db, mariadb_ctl):
    server = start_server(db=fresh_db)
    user_id = db_user(fresh_db, "restart", "pw", role_id="none", email="restart@example.test")
    headers = {"X-Authorization": db_session(fresh_db, user_id)}

    def profile():
        # The session lookup admits the request, then the user's row gives the e-mail address: each
        # answer of 200 with the address shows both statements ran on the pool's connections.
        return http("GET", server.url + "/v1/user/profile", headers=headers)

    first = profile()
    assert first.status_code == 200, first.text
    assert first.json()["Email"] == "restart@example.test"

    # Restarted between two statements: the pooled connection is dead, and nothing has noticed yet.
    mariadb_ctl.stop()
    mariadb_ctl.start()
    after = profile()
    assert after.status_code == 200, after.text
    assert after.json() == first.json()

    # Statements while it is down fail on their own; once it is back they succeed again.
    mariadb_ctl.stop()
    assert profile().status_code == 503  # the session cannot be looked up: asked to come back
    mariadb_ctl.start()
    assert profile().status_code == 200

    # Restarted during a quiet spell: the pooled connections have sat idle long enough to be checked
    # before reuse.
    mariadb_ctl.stop()
    mariadb_ctl.start()
    time.sleep(5.5)
    quiet = profile()
    assert quiet.status_code == 200, quiet.text
    assert server.proc.poll() is None
