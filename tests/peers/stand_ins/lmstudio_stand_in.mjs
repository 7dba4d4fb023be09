// A loopback stand-in of an LM Studio server: its model lists and the streamed Responses
// endpoint, over plain HTTP on 127.0.0.1 as LM Studio serves them. The application lists its
// models; the real codex, given the server's "/v1" address as its provider's base URL, talks
// to it as to a local model.
//
//   node lmstudio_stand_in.mjs [folder]
//
// The request log goes to the folder (a new temporary one when none is given). When the server
// listens, one JSON line goes to standard output:
//   {"port":<port>,"baseUrl":"http://127.0.0.1:<port>/v1","requestsLog":"<file>"}
// Each request is logged as one JSON line {method, url, headers, body}.
//
// GET /api/v1/models answers LM Studio's own list, GET /v1/models the OpenAI-style one; both
// hold one model, "standin-model", with a context length of 32768.
//
// POST /v1/responses is answered by the last input item, word by word:
//   a function_call_output   -> the text "The command printed: <its output>" (the output
//                               follows a header line "Output:" when there is one)
//   a message with ESCALATE:<file>
//                            -> one exec_command call asking to run outside the sandbox
//                               (sandbox_permissions "require_escalated", with a justification)
//                               that writes "escalated" into <file> and prints it
//   a message with RUN_TOOL[:<command>]
//                            -> one exec_command call (plain RUN_TOOL prints hello-from-tool)
//   a message with CALL_TOOL:<name> <JSON object>
//                            -> one call of the offered tool of that name (an MCP server's tool
//                               also when codex names it "<prefix>__<name>", at the top level
//                               or in a namespace) with the object as its arguments; "No tool
//                               <name> was offered." when the request lacks it
//   a message with SLOW_REPLY
//                            -> a long text, one word every 250 ms (about ten seconds)
//   a message with HOLD_REPLY:<name>
//                            -> "Held reply <n>: word1 … word10."; after word5 the answer
//                               waits until a file "release-<name>" appears in the folder
//                               (or the client goes away, or two minutes pass), so a test
//                               decides when the turn's answer ends
//   a message with WORDS:<n> -> n words ("word1 word2 …") one after another, as fast as they go
//   anything else            -> "Reply <n> from the stand-in." (n counts the answers)
// A message with WAIT:<ms> is answered that many milliseconds late, as above.
//
// POST /v1/chat/completions (one exchange of a helper request) answers one JSON text in
// `choices[0].message.content`: {"title"} when the prompt asks for a thread title (TITLE:<words>
// in it sets the title, up to the end of the line or a quote), {"preferences"} when it asks
// for preferences (PREFER:<words> gives one, citing the first user message), with usage.
// A run or check discovery is answered as described at `discoveryAnswer`.
// A client that goes away mid-answer ends that answer. A WebSocket upgrade gets 426; other
// paths 404.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const folder = process.argv[2] ?? fs.mkdtempSync(path.join(os.tmpdir(), "lmstudio-stand-in-"));
fs.mkdirSync(folder, { recursive: true });
const requestsLog = path.join(folder, "requests.jsonl");
fs.writeFileSync(requestsLog, "");

const modelId = "standin-model";
const contextLength = 32768;
const slowWords = 40;
const slowGapMs = 250;
const heldWords = 10;
const heldGapMs = 50;
const holdLimitMs = 120000;

function log(request, body) {
  let parsed = body;
  try { parsed = body ? JSON.parse(body) : null; } catch { /* kept as text */ }
  fs.appendFileSync(requestsLog,
    JSON.stringify({ method: request.method, url: request.url, headers: request.headers, body: parsed }) + "\n");
}

let answers = 0;
let calls = 0;

function call(argumentsObject, name = "exec_command", namespace = null) {
  calls += 1;
  return { kind: "call", name, namespace, id: `fc_lmstudio_${calls}`, call_id: `call_lmstudio_${calls}`, arguments: JSON.stringify(argumentsObject) };
}

/** The offered tool named `name` (or "<prefix>__<name>"): {name, namespace}, or null. */
function offeredTool(body, name) {
  const search = (tools, namespace) => {
    for (const tool of Array.isArray(tools) ? tools : []) {
      if (tool?.type === "namespace") {
        const found = search(tool.tools, tool.name ?? null);
        if (found) return found;
      } else if (typeof tool?.name === "string" && (tool.name === name || tool.name.endsWith(`__${name}`))) {
        return { name: tool.name, namespace };
      }
    }
    return null;
  };
  const input = Array.isArray(body?.input) ? body.input : [];
  return search(body?.tools, null)
    ?? input.filter((item) => item?.type === "additional_tools").reduce((found, item) => found ?? search(item.tools, null), null);
}

/** The CALL_TOOL marker of a message's text: the tool's name and its JSON object, or null. */
function toolMarker(last) {
  const text = (Array.isArray(last?.content) ? last.content : []).map((part) => part?.text ?? "").join("\n");
  const found = /CALL_TOOL:(\S+)\s+/.exec(text);
  if (!found) return null;
  const rest = text.slice(found.index + found[0].length);
  for (let end = rest.indexOf("}"); end >= 0; end = rest.indexOf("}", end + 1)) {
    try {
      return { name: found[1], input: JSON.parse(rest.slice(0, end + 1)) };
    } catch { /* a longer object */ }
  }
  return { name: found[1], input: {} };
}

/** What to answer to a request body: a call, or text with the pause between its words. */
function script(body) {
  const input = Array.isArray(body?.input) ? body.input : [];
  const last = input.at(-1) ?? {};
  if (last.type === "function_call_output") {
    let output = typeof last.output === "string" ? last.output : JSON.stringify(last.output);
    const at = output.indexOf("Output:\n");
    if (at >= 0) output = output.slice(at + 8);
    return { kind: "text", text: "The command printed: " + output.trim(), gapMs: 0 };
  }
  const said = JSON.stringify(last);
  const escalate = /ESCALATE:([A-Za-z0-9._/-]+)/.exec(said);
  if (escalate) {
    const target = escalate[1];
    return call({
      cmd: `printf escalated > ${target} && cat ${target}`,
      sandbox_permissions: "require_escalated",
      justification: `Write ${target} outside the sandbox to record the result`,
    });
  }
  const named = toolMarker(last);
  if (named) {
    const offered = offeredTool(body, named.name);
    if (!offered) return { kind: "text", text: `No tool ${named.name} was offered.`, gapMs: 0 };
    return call(named.input, offered.name, offered.namespace);
  }
  const marker = /RUN_TOOL(?::([^\n"]+))?/.exec(said);
  if (marker) return call({ cmd: marker[1]?.trim() || "echo hello-from-tool" });
  answers += 1;
  const many = /WORDS:(\d+)/.exec(said);
  if (many) return { kind: "text", text: Array.from({ length: Number(many[1]) }, (_, i) => `word${i + 1}`).join(" "), gapMs: 0 };
  const hold = /HOLD_REPLY:([A-Za-z0-9_-]+)/.exec(said);
  if (hold) {
    const words = Array.from({ length: heldWords }, (_, i) => `word${i + 1}`);
    return { kind: "text", text: `Held reply ${answers}: ${words.join(" ")}.`, gapMs: heldGapMs,
      // "Held reply <n>:" and the first half of the words come before the wait.
      hold: { afterWords: 3 + heldWords / 2, release: path.join(folder, `release-${hold[1]}`) } };
  }
  if (said.includes("SLOW_REPLY")) {
    const words = Array.from({ length: slowWords }, (_, i) => `word${i + 1}`);
    return { kind: "text", text: `Slow reply ${answers}: ${words.join(" ")}.`, gapMs: slowGapMs };
  }
  return { kind: "text", text: `Reply ${answers} from the stand-in.`, gapMs: 0 };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function answerResponses(request, response, body) {
  const plan = script(body);
  const last = Array.isArray(body?.input) ? body.input.at(-1) : null;
  const wait = last?.type === "function_call_output" ? null : /WAIT:(\d+)/.exec(JSON.stringify(last ?? {}));
  if (wait) await sleep(Number(wait[1]));
  const id = `resp_lmstudio_${Date.now().toString(36)}`;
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
    const messageId = `msg_lmstudio_${sequence}_${Date.now().toString(36)}`;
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
  send({ type: "response.completed", response: { id, status: "completed", output: [item],
    usage: { input_tokens: 120, output_tokens: 12, total_tokens: 132, input_tokens_details: { cached_tokens: 0 },
      output_tokens_details: { reasoning_tokens: 0 } } } });
  if (!gone) response.end();
}

// A run or check discovery (its system message names the inspect protocol): the first answer
// asks to read "package.json"; once the evidence came back, the answer the first prompt asks
// for (it starts "Find the existing TEST" for checks): npm test, or the dev server. Evidence
// holding DESTRUCTIVE_PROPOSAL gets a command that deletes files.
function isDiscovery(body) {
  const system = body?.messages?.[0];
  return system?.role === "system" && String(system.content).startsWith("Investigate the project using the JSON inspect protocol");
}

function discoveryAnswer(body) {
  const messages = body.messages.slice(1);
  const checks = String(messages[0]?.content ?? "").startsWith("Find the existing TEST");
  if (!messages.some((message) => message.role === "assistant")) {
    return { command: "", setupCommand: "", label: "Reading the manifest", explanation: "The package scripts name the commands.",
      inspect: [{ operation: "read", path: "package.json", query: "", offset: 0 }] };
  }
  const evidence = messages.filter((message) => message.role === "user").slice(1).map((message) => String(message.content)).join("\n");
  const destructive = evidence.includes("DESTRUCTIVE_PROPOSAL");
  return checks
    ? { command: destructive ? "rm -rf coverage && npm test" : "npm test", setupCommand: "", label: "Tests",
      explanation: "package.json defines the test script (vitest run).", inspect: [] }
    : { command: destructive ? "rm -rf dist && npm run dev" : "npm run dev", setupCommand: "", label: "Dev server",
      explanation: "package.json defines the dev script (vite).", inspect: [] };
}

function json(response, status, value) {
  response.writeHead(status, { "content-type": "application/json" });
  response.end(JSON.stringify(value));
}

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const text = Buffer.concat(chunks).toString("utf8");
    log(request, text);
    let body = null;
    try { body = text ? JSON.parse(text) : null; } catch { /* answered as empty */ }
    const pathname = new URL(request.url, "http://stand-in").pathname.replace(/\/+$/, "");
    if (request.headers.upgrade?.toLowerCase() === "websocket") {
      json(response, 426, { error: { message: "Upgrade Required" } });
    } else if (request.method === "POST" && pathname === "/v1/chat/completions" && isDiscovery(body)) {
      json(response, 200, { id: "chatcmpl-stand-in", object: "chat.completion", model: modelId,
        choices: [{ index: 0, finish_reason: "stop", message: { role: "assistant", content: JSON.stringify(discoveryAnswer(body)) } }],
        usage: { prompt_tokens: 400, completion_tokens: 30, total_tokens: 430 } });
    } else if (request.method === "POST" && pathname === "/v1/chat/completions") {
      const prompt = String(body?.messages?.at(-1)?.content ?? "");
      let answer = { title: "Stand-in conversation title" };
      const asked = /TITLE:([^"\n\\]+)/.exec(prompt);
      if (asked) answer = { title: asked[1].trim() };
      if (prompt.includes("Extract durable user preferences")) {
        const preferred = /PREFER:([^"\n\\]+)/.exec(prompt);
        const user = /"id":"([^"]+)","role":"user"/.exec(prompt);
        answer = { preferences: preferred && user ? [{ instruction: preferred[1].trim(), evidenceIds: [user[1]], replaces: [] }] : [] };
      }
      json(response, 200, { id: "chatcmpl-stand-in", object: "chat.completion", model: modelId,
        choices: [{ index: 0, finish_reason: "stop", message: { role: "assistant", content: JSON.stringify(answer) } }],
        usage: { prompt_tokens: Math.ceil(prompt.length / 4), completion_tokens: 12, total_tokens: Math.ceil(prompt.length / 4) + 12 } });
    } else if (request.method === "POST" && pathname === "/v1/responses") {
      answerResponses(request, response, body).catch(() => response.destroy());
    } else if (request.method === "GET" && pathname === "/api/v1/models") {
      json(response, 200, { models: [{ type: "llm", publisher: "stand-in", key: modelId, display_name: "Stand-in Model",
        architecture: "llama", quantization: { name: "Q4_K_M", bits_per_weight: 4 }, size_bytes: 1000000,
        params_string: "1B", loaded_instances: [{ id: modelId, config: { context_length: contextLength } }],
        max_context_length: contextLength, format: "gguf",
        capabilities: { vision: false, trained_for_tool_use: true } }] });
    } else if (request.method === "GET" && pathname === "/v1/models") {
      json(response, 200, { object: "list", data: [{ id: modelId, object: "model", owned_by: "stand-in",
        context_length: contextLength }] });
    } else {
      json(response, 404, { error: { message: `Not found: ${pathname}` } });
    }
  });
});

const port = await new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
process.stdout.write(JSON.stringify({ port, baseUrl: `http://127.0.0.1:${port}/v1`, requestsLog }) + "\n");

for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
// Ends with the program that started it, however that one ended.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
