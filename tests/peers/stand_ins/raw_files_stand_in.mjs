// A loopback stand-in of GitHub's raw-file host (raw.githubusercontent.com), for publisher skill
// installations: served over TLS with a leaf for that host and 127.0.0.1, signed by a test CA made
// for this run (the application trusts it only under test automation, and reaches the server
// through its `connect_to` setting while the URL, Host and certificate name stay the real host's).
//
//   import { startRawFiles } from ".../raw_files_stand_in.mjs";
//   const raw = await startRawFiles(folder, { "/owner/repo/<revision>/path/SKILL.md": "text", ... });
//
// Each GET answers the bytes of its path, or 404. `raw.flip(path)` makes a path answer its bytes
// with the first byte changed, `raw.hold(path, ms)` delays its answer. Every request is kept in
// `raw.requests` as {method, url, host, userAgent, authorization, cookie}.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";

function openssl(...args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}

/** Makes the test CA and the leaf in `folder`; answers the CA file. */
function makeCertificates(folder) {
  const file = (name) => path.join(folder, name);
  fs.writeFileSync(file("leaf.ext"), "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
    + "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:raw.githubusercontent.com,DNS:localhost,IP:127.0.0.1\n");
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"),
    "-days", "2", "-subj", "/CN=Raw files test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file("leaf.key"), "-out", file("leaf.csr"),
    "-subj", "/CN=raw.githubusercontent.com");
  openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial", "-out", file("leaf.pem"),
    "-days", "2", "-extfile", file("leaf.ext"));
  return { ca: file("ca.pem"), key: file("leaf.key"), cert: file("leaf.pem") };
}

export async function startRawFiles(folder, files) {
  fs.mkdirSync(folder, { recursive: true });
  const { ca, key, cert } = makeCertificates(folder);
  const flipped = new Set();
  const held = new Map();
  const requests = [];
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (request, response) => {
    const url = request.url ?? "";
    requests.push({ method: request.method, url, host: request.headers.host ?? "", userAgent: request.headers["user-agent"] ?? null,
      authorization: request.headers.authorization ?? null, cookie: request.headers.cookie ?? null });
    const text = request.method === "GET" ? files[url] : undefined;
    if (text === undefined) {
      response.writeHead(404, { "content-type": "text/plain" });
      response.end("404: Not Found");
      return;
    }
    let bytes = Buffer.from(text);
    if (flipped.has(url) && bytes.length > 0) {
      bytes = Buffer.from(bytes);
      bytes[0] ^= 1;
    }
    const send = () => {
      response.writeHead(200, { "content-type": "text/plain; charset=utf-8", "content-length": bytes.length });
      response.end(bytes);
    };
    const delay = held.get(url) ?? 0;
    if (delay > 0) setTimeout(send, delay);
    else send();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return {
    port,
    ca,
    requests,
    /** The application's `connect_to` entry for this server. */
    connectTo: `raw.githubusercontent.com:443:127.0.0.1:${port}`,
    flip: (url) => flipped.add(url),
    hold: (url, ms) => held.set(url, ms),
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections?.();
    }),
  };
}
