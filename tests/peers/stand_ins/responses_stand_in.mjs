// A loopback stand-in of the hosted model services codex talks to: OpenRouter's API (its model
// catalogue and its streamed Responses endpoint) and OpenAI's (api.openai.com, chatgpt.com),
// served over TLS with a certificate of a test CA made for this run, never installed.
//
//   node responses_stand_in.mjs [folder]
//
// The leaf names openrouter.ai, api.openai.com, chatgpt.com, *.chatgpt.com, localhost and
// 127.0.0.1. Two ways in:
//   - directly, as the application's OpenRouter relay and catalogue reach it (test builds send
//     openrouter.ai:443 here and trust the CA);
//   - through a CONNECT proxy on its own port, as codex reaches OpenAI when the application's
//     environment names the proxy and the CA: "CONNECT <host>:443" for a host ending in
//     openai.com or chatgpt.com gets "200 Connection Established" and the tunnel is served
//     here with the same leaf; other targets get 403, plain proxy requests 502.
//
// The CA, the leaf and the request log go to the folder (a new temporary one when none is
// given). When the server listens, one JSON line goes to standard output:
//   {"port":<port>,"proxyPort":<port>,"ca":"<file>","requestsLog":"<file>","usageLog":"<file>"}
// Each request is logged as one JSON line {method, url, host, authorized, headers, body}
// ("authorized": whether an Authorization header came), each CONNECT as {method, url,
// routed}. The log
// file holds the headers as they came, credentials included, for the test to compare with
// the key it saved; nothing of a request is ever printed.
//
// POST …/responses is answered by the last input item, word by word:
//   the output of a request_user_input call
//                            -> "You answered: <answers>" (each question's answers, "; "
//                               between questions)
//   another function_call_output
//                            -> "The command printed: <its output>" (the output follows a
//                               header line "Output:" when there is one)
//   a message with ASK_QUESTION
//                            -> one request_user_input call with two questions of two
//                               options each ("No question tool was offered." when the
//                               request's tools lack it)
//   a message with ESCALATE:<file>
//                            -> one exec_command call asking to run outside the sandbox
//                               (sandbox_permissions "require_escalated", with a justification)
//                               that writes "escalated" into <file> and prints it
//   a message with RUN_TOOL[:<command>]
//                            -> one exec_command call (plain RUN_TOOL prints hello-from-tool)
//   a message with SLOW_REPLY
//                            -> a long text, one word every 250 ms (about ten seconds)
//   a message with HOLD_REPLY:<name>
//                            -> "Held reply <n>: word1 … word10."; after word5 the answer
//                               waits until a file "release-<name>" appears in the folder
//                               (or the client goes away, or two minutes pass), so a test
//                               decides when the turn's answer ends
//   anything else            -> "Reply <n> from the stand-in." (n counts the answers)
// A request asking for a JSON-schema answer (`text.format.type` "json_schema", a helper run)
// gets one fitting JSON text: {"title"} for a title schema (TITLE:<words> in the prompt sets
// it, up to the end of the line or a quote), {"preferences":[]} for preferences, else a run
// command.
// A message with WAIT:<ms> is answered that many milliseconds late, as above. Answers on
// OpenRouter's path (/api/v1/responses) carry a charge (`usage.cost`) under their own id.
// USAGE:<input>/<cached>/<output> in the last message sets the usage its answer reports (input
// counts the cached tokens, as the Responses API does); helper answers keep the default. Each
// answer's host, model and usage (with its charge) go to usage.jsonl.
// A client that goes away mid-answer ends that answer.
//
// GET /api/v1/models (any query) and /api/v1/models/user list two tool-using models of
// different context lengths in OpenRouter's catalogue form; GET
// /api/v1/models/<author>/<slug>/endpoints describes one of them (404 for others);
// /api/v1/credits and /api/v1/key answer a balance. Other …/models paths answer an empty
// list. A WebSocket upgrade gets 426; other paths 404.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";

const folder = process.argv[2] ?? fs.mkdtempSync(path.join(os.tmpdir(), "responses-stand-in-"));
fs.mkdirSync(folder, { recursive: true });
const file = (name) => path.join(folder, name);

/**
 * The catalogue's models: the first is the default of the tests, the second has a larger window.
 * Their per-token prices: $4 input, $0.40 cache read and $20 output per million tokens for the
 * first, $1 and $2 for the second.
 */
const models = [
  { id: "standin/compact-model", name: "Stand-in: Compact", context_length: 32768,
    pricing: { prompt: "0.000004", completion: "0.00002", input_cache_read: "0.0000004" } },
  { id: "standin/roomy-model", name: "Stand-in: Roomy", context_length: 262144, pricing: { prompt: "0.000001", completion: "0.000002" } },
];
const proxiedSuffixes = ["openai.com", "chatgpt.com"];
const slowWords = 40;
const slowGapMs = 250;
const heldWords = 10;
const heldGapMs = 100;
const holdLimitMs = 120000;

function openssl(...args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}

function makeCertificates() {
  fs.writeFileSync(file("leaf.ext"),
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      + "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:openrouter.ai,DNS:api.openai.com,DNS:chatgpt.com,"
      + "DNS:*.chatgpt.com,DNS:localhost,IP:127.0.0.1\n");
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"),
    "-days", "2", "-subj", "/CN=Loopback test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", file("leaf.key"), "-out", file("leaf.csr"),
    "-subj", "/CN=openrouter.ai");
  openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
    "-CAcreateserial", "-out", file("leaf.pem"), "-days", "2", "-sha256", "-extfile", file("leaf.ext"));
  // The CA's key has done its work: nothing else is ever signed by it.
  fs.rmSync(file("ca.key"));
  return { key: fs.readFileSync(file("leaf.key")), cert: fs.readFileSync(file("leaf.pem")) };
}

const requestsLog = file("requests.jsonl");
fs.writeFileSync(requestsLog, "");
const usageLog = file("usage.jsonl");
fs.writeFileSync(usageLog, "");

function log(request, body) {
  let parsed = body;
  try { parsed = body ? JSON.parse(body) : null; } catch { /* kept as text */ }
  fs.appendFileSync(requestsLog, JSON.stringify({
    method: request.method, url: request.url, host: request.headers.host ?? null,
    authorized: request.headers.authorization !== undefined,
    headers: request.headers, body: parsed,
  }) + "\n");
}

let answers = 0;
let calls = 0;

function call(name, argumentsObject, namespace = null) {
  calls += 1;
  return { kind: "call", name, namespace, id: `fc_standin_${calls}`, call_id: `call_standin_${calls}`, arguments: JSON.stringify(argumentsObject) };
}

/**
 * Where a request offers the named tool: codex lists the tools of a model it has no metadata
 * for in the body's "tools", and those of a model it knows in "additional_tools" input items,
 * grouped in namespaces. Answers {namespace} (null at the top level), or null when not offered.
 */
function offeredTool(body, name) {
  const search = (tools, namespace) => {
    for (const tool of Array.isArray(tools) ? tools : []) {
      if (tool?.type === "namespace") {
        const found = search(tool.tools, tool.name ?? null);
        if (found) return found;
      } else if (tool?.name === name) {
        return { namespace };
      }
    }
    return null;
  };
  const input = Array.isArray(body?.input) ? body.input : [];
  return search(body?.tools, null)
    ?? input.filter((item) => item?.type === "additional_tools").reduce((found, item) => found ?? search(item.tools, null), null);
}

/** The questions ASK_QUESTION asks, in request_user_input's form. */
const questions = [
  { id: "colour", header: "Colour", question: "Which colour should the stand-in paint the report?",
    options: [{ label: "Blue (Recommended)", description: "Calm and easy to read." },
      { label: "Green", description: "Brighter, for a quick look." }] },
  { id: "size", header: "Size", question: "How large should the report be?",
    options: [{ label: "Short (Recommended)", description: "One paragraph." },
      { label: "Long", description: "A page or more." }] },
];

/** The answers in a request_user_input output, as one line ("<id>: a, b; <id>: c"), in the questions' order. */
function answersText(output) {
  let value = output;
  try { value = typeof output === "string" ? JSON.parse(output) : output; } catch { return String(output); }
  const given = value?.answers;
  if (typeof given !== "object" || given === null) return JSON.stringify(value);
  // In the order the questions were asked: the answers' object may come in any order.
  const rank = (id) => { const at = questions.findIndex((question) => question.id === id); return at < 0 ? questions.length : at; };
  return Object.entries(given).sort(([a], [b]) => rank(a) - rank(b))
    .map(([id, answer]) => `${id}: ${(Array.isArray(answer?.answers) ? answer.answers : []).join(", ")}`).join("; ");
}

/** What to answer to a request body: a call, or text with the pause between its words. */
function script(body) {
  const input = Array.isArray(body?.input) ? body.input : [];
  const last = input.at(-1) ?? {};
  const format = body?.text?.format;
  if (format?.type === "json_schema") {
    const properties = format.schema?.properties ?? {};
    const said = JSON.stringify(input);
    let answer = { command: "npm test", setupCommand: "", label: "Tests", explanation: "package.json defines the test script.", inspect: [] };
    if ("title" in properties) {
      const asked = /TITLE:([^"\n\\]+)/.exec(said);
      answer = { title: asked ? asked[1].trim() : "Stand-in conversation title" };
    } else if ("preferences" in properties) {
      answer = { preferences: [] };
    }
    return { kind: "text", text: JSON.stringify(answer), gapMs: 0 };
  }
  if (last.type === "function_call_output") {
    const asked = input.find((item) => item?.type === "function_call" && item.call_id === last.call_id);
    if (asked?.name === "request_user_input") return { kind: "text", text: "You answered: " + answersText(last.output), gapMs: 0 };
    let output = typeof last.output === "string" ? last.output : JSON.stringify(last.output);
    const at = output.indexOf("Output:\n");
    if (at >= 0) output = output.slice(at + 8);
    return { kind: "text", text: "The command printed: " + output.trim(), gapMs: 0 };
  }
  const said = JSON.stringify(last);
  if (said.includes("ASK_QUESTION")) {
    const offered = offeredTool(body, "request_user_input");
    if (!offered) return { kind: "text", text: "No question tool was offered.", gapMs: 0 };
    return call("request_user_input", { questions }, offered.namespace);
  }
  const escalate = /ESCALATE:([A-Za-z0-9._/-]+)/.exec(said);
  if (escalate) {
    const target = escalate[1];
    return call("exec_command", {
      cmd: `printf escalated > ${target} && cat ${target}`,
      sandbox_permissions: "require_escalated",
      justification: `Write ${target} outside the sandbox to record the result`,
    });
  }
  const marker = /RUN_TOOL(?::([^\n"]+))?/.exec(said);
  if (marker) return call("exec_command", { cmd: marker[1]?.trim() || "echo hello-from-tool" });
  answers += 1;
  const hold = /HOLD_REPLY:([A-Za-z0-9_-]+)/.exec(said);
  if (hold) {
    const words = Array.from({ length: heldWords }, (_, i) => `word${i + 1}`);
    return { kind: "text", text: `Held reply ${answers}: ${words.join(" ")}.`, gapMs: heldGapMs,
      // "Held reply <n>:" and the first half of the words come before the wait.
      hold: { afterWords: 3 + heldWords / 2, release: file(`release-${hold[1]}`) } };
  }
  if (said.includes("SLOW_REPLY")) {
    const words = Array.from({ length: slowWords }, (_, i) => `word${i + 1}`);
    return { kind: "text", text: `Slow reply ${answers}: ${words.join(" ")}.`, gapMs: slowGapMs };
  }
  return { kind: "text", text: `Reply ${answers} from the stand-in.`, gapMs: 0 };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let responses = 0;

async function answerResponses(request, response, body, charged) {
  const plan = script(body);
  const last = Array.isArray(body?.input) ? body.input.at(-1) : null;
  const wait = last?.type === "function_call_output" ? null : /WAIT:(\d+)/.exec(JSON.stringify(last ?? {}));
  if (wait) await sleep(Number(wait[1]));
  responses += 1;
  const id = `resp_standin_${responses}_${Date.now().toString(36)}`;
  let sequence = 0;
  let gone = false;
  response.on("close", () => { gone = !response.writableFinished; });
  response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const send = (data) => {
    if (!gone) response.write(`event: ${data.type}\ndata: ${JSON.stringify({ ...data, sequence_number: sequence++ })}\n\n`);
  };
  send({ type: "response.created", response: { id, status: "in_progress", output: [] } });
  let item;
  if (plan.kind === "call") {
    item = { type: "function_call", id: plan.id, call_id: plan.call_id, name: plan.name, arguments: plan.arguments, status: "completed",
      ...(plan.namespace ? { namespace: plan.namespace } : {}) };
    send({ type: "response.output_item.added", output_index: 0, item: { ...item, arguments: "", status: "in_progress" } });
    send({ type: "response.function_call_arguments.delta", item_id: item.id, output_index: 0, delta: plan.arguments });
    send({ type: "response.function_call_arguments.done", item_id: item.id, output_index: 0, arguments: plan.arguments });
  } else {
    const messageId = `msg_standin_${responses}_${Date.now().toString(36)}`;
    item = { type: "message", id: messageId, role: "assistant", status: "completed",
      content: [{ type: "output_text", text: plan.text, annotations: [] }] };
    send({ type: "response.output_item.added", output_index: 0, item: { ...item, content: [], status: "in_progress" } });
    send({ type: "response.content_part.added", item_id: messageId, output_index: 0, content_index: 0,
      part: { type: "output_text", text: "", annotations: [] } });
    const words = plan.text.split(" ");
    for (let i = 0; i < words.length && !gone; i++) {
      send({ type: "response.output_text.delta", item_id: messageId, output_index: 0, content_index: 0,
        delta: (i === 0 ? "" : " ") + words[i] });
      if (plan.gapMs > 0) await sleep(plan.gapMs);
      if (plan.hold && i + 1 === plan.hold.afterWords) {
        const until = Date.now() + holdLimitMs;
        while (!gone && !fs.existsSync(plan.hold.release) && Date.now() < until) await sleep(100);
      }
    }
    send({ type: "response.output_text.done", item_id: messageId, output_index: 0, content_index: 0, text: plan.text });
    send({ type: "response.content_part.done", item_id: messageId, output_index: 0, content_index: 0,
      part: { type: "output_text", text: plan.text, annotations: [] } });
  }
  send({ type: "response.output_item.done", output_index: 0, item });
  const structured = body?.text?.format?.type === "json_schema";
  const marked = structured || last?.type === "function_call_output" ? null : /USAGE:(\d+)\/(\d+)\/(\d+)/.exec(JSON.stringify(last ?? {}));
  const [input, cached, output] = marked ? marked.slice(1).map(Number) : [120, 0, 12];
  const usage = { input_tokens: input, output_tokens: output, total_tokens: input + output, input_tokens_details: { cached_tokens: cached },
    output_tokens_details: { reasoning_tokens: 0 }, ...(charged ? { cost: marked ? 0.0099 : 0.0012 } : {}) };
  fs.appendFileSync(usageLog, JSON.stringify({ id, host: request.headers.host ?? null, model: body?.model ?? null, structured, usage }) + "\n");
  send({ type: "response.completed", response: { id, status: "completed", output: [item], usage } });
  if (!gone) response.end();
}

function json(response, status, value) {
  response.writeHead(status, { "content-type": "application/json" });
  response.end(JSON.stringify(value));
}

/** A model as OpenRouter's catalogue lists it. */
function catalogueEntry(model) {
  return { id: model.id, canonical_slug: model.id, name: model.name, created: 1767225600,
    description: `${model.name}, served by the loopback stand-in.`, context_length: model.context_length,
    architecture: { modality: "text->text", input_modalities: ["text"], output_modalities: ["text"], tokenizer: "Other" },
    pricing: { ...model.pricing, request: "0", image: "0" },
    top_provider: { context_length: model.context_length, max_completion_tokens: 8192, is_moderated: false },
    supported_parameters: ["tools", "tool_choice", "max_tokens", "temperature", "reasoning"] };
}

function endpointsOf(model) {
  const entry = catalogueEntry(model);
  return { data: { id: model.id, name: model.name, created: entry.created, description: entry.description,
    architecture: entry.architecture, endpoints: [{ name: `Stand-in | ${model.id}`, provider_name: "Stand-in",
      context_length: model.context_length, pricing: entry.pricing, max_completion_tokens: 8192,
      supported_parameters: entry.supported_parameters, status: 0 }] } };
}

function handle(request, response) {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const text = Buffer.concat(chunks).toString("utf8");
    log(request, text);
    let body = null;
    try { body = text ? JSON.parse(text) : null; } catch { /* answered as empty */ }
    const pathname = new URL(request.url, "https://stand-in").pathname.replace(/\/+$/, "");
    const endpoints = /^\/api\/v1\/models\/([^/]+\/[^/]+)\/endpoints$/.exec(pathname);
    if (request.headers.upgrade?.toLowerCase() === "websocket") {
      json(response, 426, { error: { message: "Upgrade Required" } });
    } else if (request.method === "POST" && pathname.endsWith("/responses")) {
      answerResponses(request, response, body, pathname === "/api/v1/responses").catch(() => response.destroy());
    } else if (request.method === "GET" && (pathname === "/api/v1/models" || pathname === "/api/v1/models/user")) {
      json(response, 200, { data: models.map(catalogueEntry) });
    } else if (request.method === "GET" && endpoints) {
      const model = models.find((each) => each.id === decodeURIComponent(endpoints[1]));
      if (model) json(response, 200, endpointsOf(model));
      else json(response, 404, { error: { code: 404, message: "Model not found" } });
    } else if (request.method === "GET" && pathname === "/api/v1/credits") {
      json(response, 200, { data: { total_credits: 10, total_usage: 1.25 } });
    } else if (request.method === "GET" && pathname === "/api/v1/key") {
      json(response, 200, { data: { label: "stand-in", limit: null, limit_remaining: null, usage: 1.25 } });
    } else if (request.method === "GET" && pathname.endsWith("/models")) {
      json(response, 200, { object: "list", data: [], models: [] });
    } else {
      json(response, 404, { error: { message: `Not found: ${pathname}` } });
    }
  });
}

const server = https.createServer({ ...makeCertificates(), ALPNProtocols: ["http/1.1"] }, handle);
server.on("tlsClientError", (error, socket) => socket.destroy());

// The CONNECT proxy: routed tunnels end in the TLS server above.
const proxy = http.createServer((request, response) => {
  request.resume();
  response.writeHead(502, { "content-type": "text/plain" });
  response.end("This proxy only tunnels.\n");
});
proxy.on("connect", (request, socket, head) => {
  const [host, port] = request.url.split(":");
  const routed = port === "443" && proxiedSuffixes.some((suffix) => host === suffix || host.endsWith("." + suffix));
  fs.appendFileSync(requestsLog, JSON.stringify({ method: "CONNECT", url: request.url, routed }) + "\n");
  socket.on("error", () => socket.destroy());
  if (!routed) {
    socket.end("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  socket.write("HTTP/1.1 200 Connection Established\r\n\r\n", () => {
    if (head?.length) socket.unshift(head);
    server.emit("connection", socket);
  });
});

const listen = (each) => new Promise((resolve) => each.listen(0, "127.0.0.1", () => resolve(each.address().port)));
const port = await listen(server);
const proxyPort = await listen(proxy);
process.stdout.write(JSON.stringify({ port, proxyPort, ca: file("ca.pem"), requestsLog, usageLog }) + "\n");

for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
// Ends with the program that started it, however that one ended.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
