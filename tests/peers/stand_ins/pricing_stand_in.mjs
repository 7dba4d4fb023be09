// A loopback stand-in of the providers' pricing documents: OpenAI's, Anthropic's and Cursor's
// pages in their Markdown form, served over TLS with a certificate of a test CA made for this
// run under the documents' own host names (test builds send those hosts here and trust the CA),
// and of the maker's published price catalogue, which the page itself fetches: a CONNECT proxy
// on a port of its own tunnels raw.githubusercontent.com:443 to the same server (test builds
// give the page this proxy and accept the leaf for that host alone); other targets get 403.
//
//   node pricing_stand_in.mjs <folder> <fixtures.json>
//
// The fixtures file (read again for every request, so a journey can publish new prices) maps
// "openai", "anthropic" and "cursor" to each document's text, and
// "catalog" to the catalogue's JSON text (served at /tavrin-zedi/tavrin-zedi/main/model-pricing.json
// with access-control-allow-origin, as the page reads it across origins). A file
// "broken-<source>" in the folder makes that document answer in a broken form (a page whose
// table lost its heading; a catalogue that is not JSON) until it is removed. Each request is
// logged as one JSON line {method, host, url, origin, served} to requests.jsonl, each CONNECT
// as {method, url, routed}. When the server listens, one JSON line goes to standard output:
// {"port":<port>,"proxyPort":<port>,"ca":"<file>","leaf":"<file>","requestsLog":"<file>"}.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";

const [folder, fixturesFile] = process.argv.slice(2);
if (!folder || !fixturesFile) {
  console.error("usage: pricing_stand_in.mjs <folder> <fixtures.json>");
  process.exit(2);
}
fs.mkdirSync(folder, { recursive: true });
const file = (name) => path.join(folder, name);
const readFixtures = () => JSON.parse(fs.readFileSync(fixturesFile, "utf8"));
const requestsLog = file("requests.jsonl");
const HOSTS = { "developers.openai.com": "openai", "platform.claude.com": "anthropic", "cursor.com": "cursor", "raw.githubusercontent.com": "catalog" };
const PATHS = { openai: "/api/docs/pricing.md", anthropic: "/docs/en/about-claude/pricing.md", cursor: "/docs/models-and-pricing.md",
  catalog: "/tavrin-zedi/tavrin-zedi/main/model-pricing.json" };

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
  const fixtures = readFixtures();
  const known = source !== undefined && request.method === "GET" && pathname === PATHS[source] && typeof fixtures[source] === "string";
  const broken = known && fs.existsSync(file(`broken-${source}`));
  fs.appendFileSync(requestsLog, JSON.stringify({ method: request.method, host, url: request.url, origin: request.headers.origin ?? null,
    served: known ? (broken ? "broken" : "document") : "none" }) + "\n");
  const crossOrigin = { "access-control-allow-origin": "*" };
  if (!known) {
    response.writeHead(404, { "content-type": "text/plain", ...crossOrigin });
    response.end("Not found\n");
    return;
  }
  if (source === "catalog") {
    response.writeHead(200, { "content-type": "application/json", "cache-control": "no-store", ...crossOrigin });
    response.end(broken ? "<html>Moved</html>" : fixtures.catalog);
    return;
  }
  response.writeHead(200, { "content-type": "text/markdown; charset=utf-8" });
  response.end(broken ? fixtures[source].replace(/^(#+ |The following table)/gm, "Moved: $1") : fixtures[source]);
});

// The CONNECT proxy the page is given: only the catalogue's host is tunnelled, to the server above.
const proxy = http.createServer((request, response) => {
  request.resume();
  response.writeHead(502, { "content-type": "text/plain" });
  response.end("This proxy only tunnels.\n");
});
proxy.on("connect", (request, socket, head) => {
  const routed = request.url === "raw.githubusercontent.com:443";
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
process.stdout.write(JSON.stringify({ port, proxyPort, ca: file("ca.pem"), leaf: file("leaf.pem"), requestsLog }) + "\n");
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
