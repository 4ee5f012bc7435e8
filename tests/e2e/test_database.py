"""Schema creation and migration at start-up, and recovery from a MariaDB restart, against the real binary."""

import time

from helpers import db_session, db_user, http

# The schema as MariaDB reports it: (column, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY) in column order.
# json columns show as longtext, boolean as tinyint(1), and integer types with their display width.
ID = ("id", "varchar(191)", "NO", "PRI")


def text(name):
    return (name, "longtext", "YES", "")


def time_col(name):
    return (name, "datetime(3)", "YES", "")


def u8(name):
    return (name, "tinyint(3) unsigned", "YES", "")


SCHEMA = {
    "users": [ID, text("role_id"), text("avatar"), text("username"), text("email"), text("password"),
              ("deactivated", "tinyint(1)", "YES", ""), time_col("last_online"), time_col("updated_at"),
              time_col("created_at")],
    "user_sessions": [ID, text("id_for_deletion"), text("user_id"), text("user_agent"), time_col("last_used"),
                      time_col("expires_at")],
    "group_tasks": [ID, text("creator_user_id"), text("category"), text("group_id"), text("group_name"),
                    text("description"), u8("current_tasks_step"), u8("number_of_steps"), u8("status"),
                    text("global_inputs"), time_col("started_at"), time_col("ended_at")],
    "group_task_steps": [ID, text("group_tasks_id"), text("creator_user_id"), u8("step"), u8("status"),
                         ("log", "text", "YES", ""), ("inputs", "text", "YES", ""), ("files", "text", "YES", ""),
                         time_col("started_at"), time_col("ended_at")],
    "scanners": [ID, text("session"), text("name"), text("used_by_user_id"), text("user_agent"),
                 time_col("last_used"), time_col("registered_at")],
    "roles": [ID, ("master", "tinyint(1)", "YES", ""), text("display_name"), text("description"),
              ("sorting_order", "bigint(20)", "YES", ""), time_col("updated_at"), time_col("created_at")],
    "role_permissions": [text("role_id"), text("permission_id")],
    "user_api_keys": [ID, text("token"), text("user_id"), text("name"),
                      ("usage_count", "bigint(20) unsigned", "YES", ""), time_col("created_at"),
                      time_col("last_used")],
    "equipment_documentations": [ID, text("stock_item_id"), u8("type"), text("title"), text("notes"),
                                 text("created_by_user_id"), time_col("created_at"), time_col("updated_at")],
    "notifications": [ID, u8("type"), text("user_id"), text("title"), time_col("created_at")],
    "log_manager_server_connections": [ID, text("display_name"), text("address"), time_col("created_at")],
}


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
        "SELECT TABLE_NAME AS t, INDEX_NAME AS i, COLUMN_NAME AS c FROM information_schema.STATISTICS"
        " WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME")
    assert sorted((r["t"], r["i"], r["c"]) for r in indexes) == sorted(
        (t, "PRIMARY", "id") for t in SCHEMA if t != "role_permissions")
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
