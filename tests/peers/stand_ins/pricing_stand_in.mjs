// A loopback stand-in of the providers' pricing documents: OpenAI's, Anthropic's and Cursor's
// pages in their Markdown form, served over TLS with a certificate of a test CA made for this
// run under the documents' own host names (test builds send those hosts here and trust the CA).
//
//   node pricing_stand_in.mjs <folder> <fixtures.json>
//
// The fixtures file maps "openai", "anthropic" and "cursor" to each document's text. A file
// "broken-<source>" in the folder makes that document answer in a broken form (a page whose
// table lost its heading) until it is removed. Each request is logged as one JSON line
// {method, host, url, served} to requests.jsonl. When the server listens, one JSON line goes
// to standard output: {"port":<port>,"ca":"<file>","requestsLog":"<file>"}.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";

const [folder, fixturesFile] = process.argv.slice(2);
if (!folder || !fixturesFile) {
  console.error("usage: pricing_stand_in.mjs <folder> <fixtures.json>");
  process.exit(2);
}
fs.mkdirSync(folder, { recursive: true });
const file = (name) => path.join(folder, name);
const fixtures = JSON.parse(fs.readFileSync(fixturesFile, "utf8"));
const requestsLog = file("requests.jsonl");
const HOSTS = { "developers.openai.com": "openai", "platform.claude.com": "anthropic", "cursor.com": "cursor" };
const PATHS = { openai: "/api/docs/pricing.md", anthropic: "/docs/en/about-claude/pricing.md", cursor: "/docs/models-and-pricing.md" };

function openssl(...args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}

fs.writeFileSync(file("leaf.ext"), "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
  + `extendedKeyUsage=serverAuth\nsubjectAltName=${Object.keys(HOSTS).map((host) => `DNS:${host}`).join(",")},DNS:localhost,IP:127.0.0.1\n`);
openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2",
  "-subj", "/CN=Pricing test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", file("leaf.key"), "-out", file("leaf.csr"), "-subj", "/CN=pricing stand-in");
openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial",
  "-out", file("leaf.pem"), "-days", "2", "-extfile", file("leaf.ext"));

const server = https.createServer({ key: fs.readFileSync(file("leaf.key")), cert: fs.readFileSync(file("leaf.pem")) }, (request, response) => {
  const host = (request.headers.host ?? "").replace(/:\d+$/, "").toLowerCase();
  const source = HOSTS[host];
  const pathname = new URL(request.url, "https://stand-in").pathname;
  const known = source !== undefined && request.method === "GET" && pathname === PATHS[source] && typeof fixtures[source] === "string";
  const broken = known && fs.existsSync(file(`broken-${source}`));
  fs.appendFileSync(requestsLog, JSON.stringify({ method: request.method, host, url: request.url, served: known ? (broken ? "broken" : "document") : "none" }) + "\n");
  if (!known) {
    response.writeHead(404, { "content-type": "text/plain" });
    response.end("Not found\n");
    return;
  }
  response.writeHead(200, { "content-type": "text/markdown; charset=utf-8" });
  response.end(broken ? fixtures[source].replace(/^(#+ |The following table)/gm, "Moved: $1") : fixtures[source]);
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, ca: file("ca.pem"), requestsLog }) + "\n");
});
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
