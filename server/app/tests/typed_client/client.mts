// A client typed from the served document: creates an account, posts two
// pastes with the token it got, lists the feed with limit 1. Prints one
// JSON line. Usage: node client.mjs <base URL> <name> <password>
import createClient from "openapi-fetch";
import type { paths } from "./schema.js";
declare const process: { argv: string[] };

const [base, name, password] = process.argv.slice(2);
const client = createClient<paths>({ baseUrl: base });

const made = await client.POST("/api/account", { body: { name, password } });
if (!made.data) throw new Error("account: " + made.response.status);
const token: string = made.data.token;
const auth = { Authorization: "Bearer " + token };
for (const title of ["one", "two"]) {
  const posted = await client.POST("/paste", { body: { content: "typed " + title, title }, headers: auth });
  if (!posted.data) throw new Error("paste: " + posted.response.status);
}
const listed = await client.GET("/api/pastes", { params: { query: { limit: 1 } } });
const rows = listed.data ?? [];
console.log(JSON.stringify({ agent: made.data.name, rows: rows.map((r) => r.title) }));
