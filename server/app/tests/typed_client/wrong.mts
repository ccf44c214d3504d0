// Calls the typed client must refuse to compile: line 7 misspells a member
// of the account body, line 8 gives the feed's count as text.
import createClient from "openapi-fetch";
import type { paths } from "./schema.js";
const client = createClient<paths>({ baseUrl: "http://127.0.0.1:1" });

await client.POST("/api/account", { body: { nam: "x", password: "y" } });
await client.GET("/api/pastes", { params: { query: { limit: "5" } } });
