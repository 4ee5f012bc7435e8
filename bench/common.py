"""What several benches share: a connection to the bench's private MariaDB as one database.

Import it after `sys.path.insert(0, str(ROOT / "bench"))`.
"""

import pymysql


class Db:
    """One database on the bench's MariaDB (the small fresh_db-like surface helpers.db_session needs).

    `args` carries db_port, db_user and db_password; the database is `name`, else `args.database`.
    """

    def __init__(self, args, name=None):
        self.kw = dict(host="127.0.0.1", port=args.db_port, user=args.db_user, password=args.db_password,
                       autocommit=True, charset="utf8mb4", connect_timeout=10)
        self.name = name if name is not None else args.database

    def connect(self, database=True):
        return pymysql.connect(database=self.name if database else None, **self.kw)

    def execute(self, sql, args=None):
        with self.connect() as conn, conn.cursor() as cur:
            return cur.execute(sql, args)

    def query(self, sql, args=None):
        with self.connect() as conn, conn.cursor(pymysql.cursors.DictCursor) as cur:
            cur.execute(sql, args)
            return list(cur.fetchall())

    def recreate(self):
        with self.connect(database=False) as conn, conn.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{self.name}`")
            cur.execute(f"CREATE DATABASE `{self.name}` CHARACTER SET utf8mb4")

    def drop(self):
        with self.connect(database=False) as conn, conn.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{self.name}`")
