'use strict';
// Writes COUNT users with one login session each: the SQL that inserts them (into SQL_FILE) and
// "token<TAB>userId" lines (into TOKENS_FILE). A session row's id is the SHA-256 hex digest of its token.
//   node gen.js COUNT SQL_FILE TOKENS_FILE
const crypto = require('crypto');
const fs = require('fs');

const [count, sqlFile, tokensFile] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
function token() {
  const bytes = crypto.randomBytes(36);
  const chars = Array.from(bytes, (b) => alphabet[b % alphabet.length]);
  for (const i of [8, 13, 18, 23]) chars[i] = '-';
  return chars.join('');
}

const sql = [];
const tsv = [];
const batch = 1000;
for (let start = 0; start < count; start += batch) {
  const users = [];
  const sessions = [];
  for (let i = start; i < Math.min(count, start + batch); i++) {
    const id = crypto.randomUUID();
    const t = token();
    const digest = crypto.createHash('sha256').update(t).digest('hex');
    users.push(`('${id}','bench','','bench${i}','bench${i}@example.test','-',0,NOW(3),NOW(3))`);
    sessions.push(`('${digest}','${crypto.randomUUID()}','${id}','bench',DATE_ADD(NOW(3), INTERVAL 7 DAY))`);
    tsv.push(`${t}\t${id}`);
  }
  sql.push('INSERT INTO users (id, role_id, avatar, username, email, password, deactivated, updated_at, created_at) VALUES\n' +
    users.join(',\n') + ';');
  sql.push('INSERT INTO user_sessions (id, id_for_deletion, user_id, user_agent, expires_at) VALUES\n' +
    sessions.join(',\n') + ';');
}
fs.writeFileSync(sqlFile, sql.join('\n') + '\n');
fs.writeFileSync(tokensFile, tsv.join('\n') + '\n');
