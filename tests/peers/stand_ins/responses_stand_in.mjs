// A loopback stand-in of the OpenRouter API's streamed Responses endpoint, served over TLS
// with a certificate of a test CA made for this run (names openrouter.ai, localhost and
// 127.0.0.1). The application's OpenRouter relay reaches it by "connect to" and trusts the CA
// in test builds only; the real codex then talks to it through the relay.
//
//   node responses_stand_in.mjs [folder]
//
// The CA, the leaf and the request log go to the folder (a new temporary one when none is
// given). When the server listens, one JSON line goes to standard output:
//   {"port":<port>,"ca":"<file>","requestsLog":"<file>"}
// Each request is logged as one JSON line {method, url, headers, body}.
//
// POST …/responses is answered by the last input item:
//   a function_call_output       -> the text "The command printed: <its output>"
//   a message with RUN_TOOL      -> one exec_command call (RUN_TOOL:<command> runs that command,
//                                   to the end of the line; plain RUN_TOOL prints hello-from-tool)
//   anything else                -> a short text
// GET …/models answers an empty list; anything else 404.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";

const folder = process.argv[2] ?? fs.mkdtempSync(path.join(os.tmpdir(), "responses-stand-in-"));
fs.mkdirSync(folder, { recursive: true });
const file = (name) => path.join(folder, name);

function openssl(...args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}

function makeCertificates() {
  fs.writeFileSync(file("leaf.ext"),
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      + "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:openrouter.ai,DNS:localhost,IP:127.0.0.1\n");
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"),
    "-days", "2", "-subj", "/CN=Loopback test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", file("leaf.key"), "-out", file("leaf.csr"),
    "-subj", "/CN=openrouter.ai");
  openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
    "-CAcreateserial", "-out", file("leaf.pem"), "-days", "2", "-sha256", "-extfile", file("leaf.ext"));
  return { key: fs.readFileSync(file("leaf.key")), cert: fs.readFileSync(file("leaf.pem")) };
}

const requestsLog = file("requests.jsonl");
fs.writeFileSync(requestsLog, "");

function log(request, body) {
  let parsed = body;
  try { parsed = body ? JSON.parse(body) : null; } catch { /* kept as text */ }
  fs.appendFileSync(requestsLog,
    JSON.stringify({ method: request.method, url: request.url, headers: request.headers, body: parsed }) + "\n");
}

function message(text) {
  return { type: "message", id: "msg_standin", role: "assistant", status: "completed",
    content: [{ type: "output_text", text, annotations: [] }] };
}

let calls = 0;

function script(body) {
  const input = Array.isArray(body?.input) ? body.input : [];
  const last = input.at(-1) ?? {};
  if (last.type === "function_call_output") {
    let output = typeof last.output === "string" ? last.output : JSON.stringify(last.output);
    const at = output.indexOf("Output:\n");
    if (at >= 0) output = output.slice(at + 8);
    return message("The command printed: " + output.trim());
  }
  const marker = /RUN_TOOL(?::([^\n"]+))?/.exec(JSON.stringify(last));
  if (marker) {
    const command = marker[1]?.trim() || "echo hello-from-tool";
    calls += 1;
    return { type: "function_call", id: `fc_standin_${calls}`, call_id: `call_standin_${calls}`, name: "exec_command",
      arguments: JSON.stringify({ cmd: command }), status: "completed" };
  }
  return message("Hello from the stand-in.");
}

function answerResponses(response, body) {
  const item = script(body);
  const id = "resp_standin";
  let sequence = 0;
  response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const send = (data) => response.write(`event: ${data.type}\ndata: ${JSON.stringify({ ...data, sequence_number: sequence++ })}\n\n`);
  send({ type: "response.created", response: { id, status: "in_progress", output: [] } });
  const empty = item.type === "message" ? { ...item, content: [], status: "in_progress" } : { ...item, arguments: "", status: "in_progress" };
  send({ type: "response.output_item.added", output_index: 0, item: empty });
  if (item.type === "message") {
    const text = item.content[0].text;
    send({ type: "response.output_text.delta", item_id: item.id, output_index: 0, content_index: 0, delta: text });
    send({ type: "response.output_text.done", item_id: item.id, output_index: 0, content_index: 0, text });
  }
  send({ type: "response.output_item.done", output_index: 0, item });
  send({ type: "response.completed", response: { id, status: "completed", output: [item],
    usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15, input_tokens_details: { cached_tokens: 0 },
      output_tokens_details: { reasoning_tokens: 0 } } } });
  response.end();
}

const server = https.createServer({ ...makeCertificates(), ALPNProtocols: ["http/1.1"] }, (request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const text = Buffer.concat(chunks).toString("utf8");
    log(request, text);
    let body = null;
    try { body = text ? JSON.parse(text) : null; } catch { /* answered as empty */ }
    const pathname = new URL(request.url, "https://stand-in").pathname;
    if (request.method === "POST" && pathname.endsWith("/responses")) {
      answerResponses(response, body);
    } else if (request.method === "GET" && pathname.endsWith("/models")) {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ data: [], models: [] }));
    } else {
      response.writeHead(404, { "content-type": "application/json" });
      response.end(JSON.stringify({ error: { message: `Not found: ${pathname}` } }));
    }
  });
});
server.on("tlsClientError", (error, socket) => socket.destroy());

const port = await new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
process.stdout.write(JSON.stringify({ port, ca: file("ca.pem"), requestsLog }) + "\n");

for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
// Ends with the program that started it, however that one ended.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
