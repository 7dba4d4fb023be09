// A loopback stand-in of the streamed Messages API behind a CONNECT proxy that terminates
// TLS with a certificate of a test CA made for this run. The real Claude Zedi executable,
// given HTTPS_PROXY and NODE_EXTRA_CA_CERTS, talks to it as to its own service.
//
//   node messages_stand_in.mjs [folder] [upstream proxy]
//
// The CA, the leaf and the request log go to the folder (a new temporary one when none is
// given). A CONNECT to a host this stand-in does not serve is refused (403), or, when an
// upstream proxy ("http://127.0.0.1:<port>") is given, passed on to it unchanged, so that one
// proxy setting serves programs that talk to other model services too. When both servers listen, one JSON line goes to standard output:
//   {"proxy":"http://127.0.0.1:<port>","messages":"http://127.0.0.1:<port>","ca":"<file>","requestsLog":"<file>","usageLog":"<file>"}
// Each request is logged as one JSON line {method, url, headers, body}.
//
// The answer is chosen by the prompt (the last user message that is not a tool's result) and
// what followed it. Its markers are taken in order, one tool use per answer:
//   RUN_TOOL                   -> one Bash tool use (RUN_TOOL:<command> runs that command, to
//                                 the end of the line or the next CALL_TOOL; plain RUN_TOOL
//                                 writes tool-output.txt in the working folder and prints it)
//   CALL_TOOL:<name> <JSON>    -> one use of the offered tool of that name, or of the MCP tool
//                                 "mcp__<server>__<name>", with the JSON object after the name
//                                 as its input; a member "{{result.<member>}}" takes
//                                 that member of the previous tool result, read as JSON
// Once every marker was used, a tool result is answered "The command printed: <its content>";
// a prompt without markers gets a short text.
// A request that offers the StructuredOutput tool (a helper run given a JSON schema) is
// answered with one use of it, once, whose input fits the schema by its properties: a title
// (TITLE:<words> in the prompt sets it, up to the end of the line or a quote), preferences
// (PREFER:<words> gives one citing the first user message, else none) or a run or check command
// (see discoveryAnswer). DELAY_MS:<n> in the prompt holds every answer back <n> ms,
// HELPER_DELAY_MS:<n> only the answers to requests that offer StructuredOutput.
// USAGE:<fresh>/<cache read>/<cache write>/<output> in the prompt sets the usage every answer to
// it reports (helper answers keep the default); each answer's model and usage go to usage.jsonl.
// SERVED_MODEL:<id> in the prompt has every answer to it (helper answers apart) say that model
// served it, whatever model was asked for.
// A text with RATE_LIMITED:<n> or OVERLOADED:<n> first gets <n> answers 429 or 529 (with
// retry-after: 0), counted over the stand-in's life, before the answer above.
// Subscription limits: while a file "limits.json" {fiveHour, sevenDay: {utilization (a
// fraction), resetsAt (Unix seconds)}} lies in the folder, every Messages answer carries them in
// the anthropic-ratelimit-unified-* headers (status "allowed", representative claim
// "five_hour"), and GET /api/oauth/usage answers {five_hour, seven_day: {utilization (a
// percentage), resets_at (ISO time)}}; a file "usage-status" holding a number makes that
// request answer that HTTP status instead. Without the file, /api/oauth/usage answers 404.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import tls from "node:tls";

const folder = process.argv[2] || fs.mkdtempSync(path.join(os.tmpdir(), "messages-stand-in-"));
const upstream = process.argv[3] ? new URL(process.argv[3]) : null;
fs.mkdirSync(folder, { recursive: true });
const file = (name) => path.join(folder, name);

const defaultCommand = "printf hello-from-tool > tool-output.txt && cat tool-output.txt";
const leafNames = [
  "DNS:api.anthropic.com", "DNS:*.anthropic.com", "DNS:claude.ai", "DNS:*.claude.ai", "DNS:platform.claude.com",
  "DNS:*.claude.com", "DNS:localhost", "IP:127.0.0.1",
];
const routedSuffixes = ["anthropic.com", "claude.ai", "claude.com"];

function openssl(...args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}

function makeCertificates() {
  fs.writeFileSync(file("leaf.ext"),
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      + "extendedKeyUsage=serverAuth\nsubjectAltName=" + leafNames.join(",") + "\n");
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"),
    "-days", "2", "-subj", "/CN=Loopback test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", file("leaf.key"), "-out", file("leaf.csr"),
    "-subj", "/CN=api.anthropic.com");
  openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
    "-CAcreateserial", "-out", file("leaf.pem"), "-days", "2", "-sha256", "-extfile", file("leaf.ext"));
  return { key: fs.readFileSync(file("leaf.key")), cert: fs.readFileSync(file("leaf.pem")) };
}

const requestsLog = file("requests.jsonl");
const usageLog = file("usage.jsonl");
fs.writeFileSync(requestsLog, "");

function log(request, body) {
  let parsed = body;
  try { parsed = body ? JSON.parse(body) : null; } catch { /* kept as text */ }
  fs.appendFileSync(requestsLog,
    JSON.stringify({ method: request.method, url: request.url, headers: request.headers, body: parsed }) + "\n");
}

// The text of a content value: a string, or the text blocks of an array.
function textOf(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content.map((block) => (typeof block === "string" ? block : block?.type === "text" ? block.text ?? "" : "")).join("");
}

// The markers of a prompt, in the order they appear: RUN_TOOL (a Bash command, to the end of
// the line or to the next CALL_TOOL) and CALL_TOOL (a named tool and the JSON object after it).
function markersOf(text) {
  const found = [];
  const pattern = /CALL_TOOL:(\S+)|RUN_TOOL(?::([^\n]+?)(?=\s+CALL_TOOL:|\n|$))?/g;
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    if (!match[1]) {
      found.push({ kind: "run", command: match[2]?.trim() || defaultCommand });
      continue;
    }
    // The input: the balanced JSON object that follows the name, if any.
    let at = pattern.lastIndex;
    while (text[at] === " " || text[at] === "\t") at += 1;
    let input = "";
    if (text[at] === "{") {
      let depth = 0;
      let quoted = false;
      for (let i = at; i < text.length; i += 1) {
        const c = text[i];
        if (quoted) {
          if (c === "\\") i += 1;
          else if (c === '"') quoted = false;
        } else if (c === '"') quoted = true;
        else if (c === "{") depth += 1;
        else if (c === "}" && --depth === 0) {
          input = text.slice(at, i + 1);
          pattern.lastIndex = i + 1;
          break;
        }
      }
    }
    found.push({ kind: "call", name: match[1], input });
  }
  return found;
}

// A tool the request offers under the name, or under an MCP server's prefix ("mcp__<server>__<name>").
function offeredTool(body, name) {
  const names = (Array.isArray(body?.tools) ? body.tools : []).map((tool) => tool?.name).filter((each) => typeof each === "string");
  return names.find((each) => each === name) ?? names.find((each) => each.endsWith(`__${name}`)) ?? null;
}

// An input member "{{result.<member>}}" takes that member of the previous tool result, read as JSON.
function withResults(input, toolResult) {
  let previous = {};
  try { previous = JSON.parse(textOf(toolResult?.content ?? "")); } catch { /* no JSON result */ }
  const out = {};
  for (const [key, value] of Object.entries(input)) {
    const wanted = typeof value === "string" ? /^\{\{result\.(\w+)\}\}$/.exec(value) : null;
    out[key] = wanted ? previous?.[wanted[1]] : value;
  }
  return out;
}

function script(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const blocksOf = (message) => (Array.isArray(message?.content) ? message.content : [{ type: "text", text: textOf(message?.content) }]);
  // The prompt: the last user message that is not a tool's result.
  let promptAt = -1;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    if (messages[i]?.role === "user" && !blocksOf(messages[i]).some((block) => block?.type === "tool_result")) {
      promptAt = i;
      break;
    }
  }
  const prompt = promptAt < 0 ? [] : blocksOf(messages[promptAt]);
  const text = prompt.filter((block) => block?.type === "text").map((block) => block.text ?? "").join("\n");
  const markers = markersOf(text);
  const after = messages.slice(promptAt + 1);
  const used = after.filter((message) => message?.role === "assistant" && blocksOf(message).some((block) => block?.type === "tool_use")).length;
  // Claude Zedi may send notes of its own after the user's message (role "system").
  const last = [...messages].reverse().find((message) => message?.role === "user");
  const toolResult = last ? blocksOf(last).find((block) => block?.type === "tool_result") : undefined;
  const next = markers[used];
  const structured = structuredAnswer(body, text, used);
  if (structured) return structured;
  if (next?.kind === "run" && Array.isArray(body?.tools) && body.tools.some((tool) => tool?.name === "Bash")) {
    return { tool: { name: "Bash", input: { command: next.command, description: "Run the requested command" } } };
  }
  if (next?.kind === "call") {
    const name = offeredTool(body, next.name);
    if (!name) return { text: `The tool ${next.name} is not offered.` };
    let input = {};
    try { input = next.input ? JSON.parse(next.input) : {}; } catch { return { text: `The input of ${next.name} is not JSON.` }; }
    return { tool: { name, input: withResults(input, toolResult) } };
  }
  if (toolResult) return { text: "The command printed: " + textOf(toolResult.content).trim() };
  return { text: "Hello from the stand-in." };
}

// One StructuredOutput use fitting the offered schema, before any other tool use.
function structuredAnswer(body, text, used) {
  const tool = (Array.isArray(body?.tools) ? body.tools : []).find((each) => each?.name === "StructuredOutput");
  if (!tool) return null;
  const properties = tool.input_schema?.properties ?? {};
  if (!("title" in properties) && !("preferences" in properties)) return discoveryAnswer(body, text, used);
  if (used > 0) return null;
  if ("title" in properties) {
    const asked = /TITLE:([^"\n\\]+)/.exec(text);
    return { tool: { name: "StructuredOutput", input: { title: asked ? asked[1].trim() : "Stand-in conversation title" } } };
  }
  if ("preferences" in properties) {
    const preferred = /PREFER:([^"\n\\]+)/.exec(text);
    const user = /"id":"([^"]+)","role":"user"/.exec(text);
    const preferences = preferred && user ? [{ instruction: preferred[1].trim(), evidenceIds: [user[1]], replaces: [] }] : [];
    return { tool: { name: "StructuredOutput", input: { preferences } } };
  }
  return discoveryAnswer(body, text, used);
}

// A run or check discovery: first one Read of "package.json" when Read is offered (the project's
// own file, read with the agent's read-only tools), then the answer the prompt asks for: the dev
// command, or npm test when it asks to "Find the existing TEST or VERIFICATION command". A manifest whose text
// holds DESTRUCTIVE_PROPOSAL gets a command that deletes files; after reading one that holds
// SLOW_DISCOVERY the answer is held back a minute.
function discoveryAnswer(body, text, used) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const results = messages.flatMap((message) => (Array.isArray(message?.content) ? message.content : []))
    .filter((block) => block?.type === "tool_result");
  const readOffered = (Array.isArray(body?.tools) ? body.tools : []).some((tool) => tool?.name === "Read");
  if (readOffered && results.length === 0) {
    const folder = /(?:Primary working directory|Working directory): ([^\n"\\<]+)/.exec(JSON.stringify(body?.system ?? "")
      + JSON.stringify(messages));
    return { tool: { name: "Read", input: { file_path: path.join(folder ? folder[1].trim() : process.cwd(), "package.json") } } };
  }
  const manifest = results.map((block) => textOf(block.content)).join("\n");
  // Claude Zedi may put notes of its own before the prompt in the same message.
  const checks = text.includes("Find the existing TEST or VERIFICATION command");
  const destructive = manifest.includes("DESTRUCTIVE_PROPOSAL");
  const input = checks
    ? { command: destructive ? "rm -rf coverage && npm test" : "npm test", setupCommand: "", label: "Tests",
      explanation: "package.json defines the test script (vitest run).", inspect: [] }
    : { command: destructive ? "rm -rf dist && npm run dev" : "npm run dev", setupCommand: "", label: "Dev server",
      explanation: "package.json defines the dev script (vite).", inspect: [] };
  return { tool: { name: "StructuredOutput", input } };
}

function delayOf(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const all = messages.map((message) => textOf(message?.content)).join("\n");
  const marker = /(?<!HELPER_)DELAY_MS:(\d+)/.exec(all);
  const helper = /HELPER_DELAY_MS:(\d+)/.exec(all);
  const structured = (Array.isArray(body?.tools) ? body.tools : []).some((tool) => tool?.name === "StructuredOutput");
  const results = messages.flatMap((message) => (Array.isArray(message?.content) ? message.content : []))
    .filter((block) => block?.type === "tool_result").map((block) => textOf(block.content)).join("\n");
  const slow = structured && results.includes("SLOW_DISCOVERY") ? 60000 : 0;
  const wanted = marker ? Number(marker[1]) : helper && structured ? Number(helper[1]) : slow;
  return Math.min(wanted, 600000);
}

// The figures of a USAGE:<fresh>/<cache read>/<cache write>/<output> marker in the prompt, or null.
function usageMarker(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const prompt = [...messages].reverse().find((message) => message?.role === "user"
    && !(Array.isArray(message.content) && message.content.some((block) => block?.type === "tool_result")));
  const found = /USAGE:(\d+)\/(\d+)\/(\d+)\/(\d+)/.exec(textOf(prompt?.content));
  return found ? found.slice(1).map(Number) : null;
}

// The model a SERVED_MODEL:<id> marker in the prompt names, or null.
function servedModel(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const prompt = [...messages].reverse().find((message) => message?.role === "user"
    && !(Array.isArray(message.content) && message.content.some((block) => block?.type === "tool_result")));
  return /SERVED_MODEL:([A-Za-z0-9._-]+)/.exec(textOf(prompt?.content))?.[1] ?? null;
}

let messageCount = 0;
let refusedCount = 0;

// The refusal the request gets first, if its last user text asks for one that is still due.
function refusal(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const last = [...messages].reverse().find((message) => message?.role === "user");
  const marker = /(RATE_LIMITED|OVERLOADED):(\d+)/.exec(textOf(last?.content));
  if (!marker || refusedCount >= Number(marker[2])) return null;
  refusedCount += 1;
  return marker[1] === "RATE_LIMITED"
    ? { status: 429, type: "rate_limit_error", message: "Number of request tokens has exceeded your per-minute rate limit" }
    : { status: 529, type: "overloaded_error", message: "Overloaded" };
}

/** The subscription limits the folder's limits.json sets, or null. */
function limits() {
  try {
    return JSON.parse(fs.readFileSync(file("limits.json"), "utf8"));
  } catch {
    return null;
  }
}

/** The unified rate-limit headers of an answer, from limits.json. */
function limitHeaders() {
  const set = limits();
  if (!set) return {};
  const headers = { "anthropic-ratelimit-unified-status": "allowed", "anthropic-ratelimit-unified-representative-claim": "five_hour",
    "anthropic-ratelimit-unified-reset": String(set.fiveHour.resetsAt) };
  for (const [name, window] of [["5h", set.fiveHour], ["7d", set.sevenDay]]) {
    headers[`anthropic-ratelimit-unified-${name}-utilization`] = String(window.utilization);
    headers[`anthropic-ratelimit-unified-${name}-reset`] = String(window.resetsAt);
    headers[`anthropic-ratelimit-unified-${name}-status`] = "allowed";
  }
  return headers;
}

function answerUsage(response) {
  const set = limits();
  let status = 404;
  try { status = Number(fs.readFileSync(file("usage-status"), "utf8").trim()) || 404; } catch { status = set ? 200 : 404; }
  if (status !== 200 || !set) {
    response.writeHead(status, { "content-type": "application/json" });
    response.end(JSON.stringify({ type: "error", error: { type: status === 401 ? "authentication_error" : "not_found_error", message: `HTTP ${status}` } }));
    return;
  }
  const window = ({ utilization, resetsAt }) => ({ utilization: Math.round(utilization * 100), resets_at: new Date(resetsAt * 1000).toISOString() });
  response.writeHead(200, { "content-type": "application/json" });
  response.end(JSON.stringify({ five_hour: window(set.fiveHour), seven_day: window(set.sevenDay) }));
}

function answerMessages(request, response, body) {
  const refused = refusal(body);
  if (refused) {
    response.writeHead(refused.status, { "content-type": "application/json", "retry-after": "0" });
    response.end(JSON.stringify({ type: "error", error: { type: refused.type, message: refused.message } }));
    return;
  }
  const answer = script(body);
  const id = `msg_standin_${++messageCount}`;
  const structured = answer.tool?.name === "StructuredOutput";
  const model = (structured ? null : servedModel(body)) ?? body?.model ?? "claude-standin";
  const marked = structured ? null : usageMarker(body);
  const usage = marked
    ? { input_tokens: marked[0], output_tokens: 0, cache_creation_input_tokens: marked[2], cache_read_input_tokens: marked[1] }
    : { input_tokens: 12, output_tokens: 0, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  const block = answer.tool
    ? { type: "tool_use", id: `toolu_standin_${messageCount}`, name: answer.tool.name, input: answer.tool.input }
    : { type: "text", text: answer.text };
  const stopReason = answer.tool ? "tool_use" : "end_turn";
  const outputTokens = marked ? marked[3] : answer.tool ? 20 : answer.text.split(" ").length;
  fs.appendFileSync(usageLog, JSON.stringify({ id, model, structured, usage: { ...usage, output_tokens: outputTokens } }) + "\n");

  if (!body?.stream) {
    response.writeHead(200, { "content-type": "application/json", ...limitHeaders() });
    response.end(JSON.stringify({ id, type: "message", role: "assistant", model, content: [block], stop_reason: stopReason,
      stop_sequence: null, usage: { ...usage, output_tokens: outputTokens } }));
    return;
  }
  response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", ...limitHeaders() });
  const send = (type, data) => response.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  send("message_start", { message: { id, type: "message", role: "assistant", model, content: [], stop_reason: null,
    stop_sequence: null, usage } });
  if (answer.tool) {
    send("content_block_start", { index: 0, content_block: { type: "tool_use", id: block.id, name: block.name, input: {} } });
    send("content_block_delta", { index: 0, delta: { type: "input_json_delta", partial_json: JSON.stringify(block.input) } });
  } else {
    send("content_block_start", { index: 0, content_block: { type: "text", text: "" } });
    const words = answer.text.split(" ");
    words.forEach((word, i) => send("content_block_delta",
      { index: 0, delta: { type: "text_delta", text: i === 0 ? word : " " + word } }));
  }
  send("content_block_stop", { index: 0 });
  send("message_delta", { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: outputTokens } });
  send("message_stop", {});
  response.end();
}

const messages = http.createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const text = Buffer.concat(chunks).toString("utf8");
    log(request, text);
    let body = null;
    try { body = text ? JSON.parse(text) : null; } catch { /* answered as empty */ }
    const pathname = new URL(request.url, "http://stand-in").pathname;
    if (request.method === "POST" && pathname === "/v1/messages") {
      const delay = delayOf(body);
      if (delay > 0) setTimeout(() => answerMessages(request, response, body), delay);
      else answerMessages(request, response, body);
    } else if (request.method === "GET" && pathname === "/api/oauth/usage") {
      answerUsage(response);
    } else if (request.method === "POST" && pathname === "/v1/messages/count_tokens") {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ input_tokens: Math.max(1, Math.ceil(text.length / 4)) }));
    } else {
      response.writeHead(404, { "content-type": "application/json" });
      response.end(JSON.stringify({ type: "error", error: { type: "not_found_error", message: `Not found: ${pathname}` } }));
    }
  });
});

const certificate = makeCertificates();

// CONNECT to a routed host: answered, then served over TLS by the Messages stand-in itself.
const proxy = http.createServer((request, response) => {
  response.writeHead(502, { "content-type": "text/plain" });
  response.end("This proxy only tunnels.\n");
});
proxy.on("connect", (request, socket, head) => {
  const host = request.url.replace(/:\d+$/, "").toLowerCase();
  const routed = routedSuffixes.some((suffix) => host === suffix || host.endsWith("." + suffix));
  fs.appendFileSync(requestsLog, JSON.stringify({ method: "CONNECT", url: request.url, routed, ...(routed ? {} : { upstream: upstream !== null }) }) + "\n");
  if (!routed && upstream) {
    // The upstream proxy answers the CONNECT itself; both ways are relayed byte for byte.
    const onward = net.connect(Number(upstream.port), upstream.hostname, () => {
      onward.write(`CONNECT ${request.url} HTTP/1.1\r\nHost: ${request.url}\r\n\r\n`);
      if (head?.length) onward.write(head);
      socket.pipe(onward);
      onward.pipe(socket);
    });
    const close = () => { socket.destroy(); onward.destroy(); };
    onward.on("error", close);
    socket.on("error", close);
    onward.on("close", close);
    socket.on("close", close);
    return;
  }
  if (!routed) {
    socket.end("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
    return;
  }
  socket.write("HTTP/1.1 200 Connection Established\r\n\r\n");
  if (head?.length) socket.unshift(head);
  const secure = new tls.TLSSocket(socket, { isServer: true, ...certificate, ALPNProtocols: ["http/1.1"] });
  secure.on("error", () => secure.destroy());
  messages.emit("connection", secure);
});
proxy.on("clientError", (error, socket) => socket.destroy());

const listen = (server) => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
const [proxyPort, messagesPort] = await Promise.all([listen(proxy), listen(messages)]);
process.stdout.write(JSON.stringify({
  proxy: `http://127.0.0.1:${proxyPort}`,
  messages: `http://127.0.0.1:${messagesPort}`,
  ca: file("ca.pem"),
  requestsLog,
  usageLog,
}) + "\n");

for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
// Ends with the program that started it, however that one ended.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
