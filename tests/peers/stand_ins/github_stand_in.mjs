// A loopback stand-in of GitHub's API for the real GitHub command-line tool: an HTTP proxy
// whose CONNECT tunnels lead to a TLS server that shows an "api.github.com" (and
// "github.com") certificate of a test authority made for this run. gh reaches it through
// HTTPS_PROXY and trusts the authority through SSL_CERT_FILE.
//
//   node github_stand_in.mjs <folder> <fixtures.json>
//
// The fixtures hold {tokens: {TOKEN: user}, repositories: {"owner/name": repository}}; a
// repository holds GitHub's repository fields (default_branch, permissions, allow_*) and
// "pulls", each in the shape gh asks GraphQL for (checks as "checks": a list of CheckRun or
// StatusContext nodes). It answers GET /user, GET /repos/O/R and the GraphQL operations
// RepositoryCreate, PullRequestList, PullRequestSearch, PullRequestByNumber, PullRequestForBranch,
// PullRequestCreate, PullRequestMerge, PullRequestAutoMerge, PullRequestReadyForReview and the
// repository queries of a clone, from memory. A repository with "origin" (a bare repository on
// disk) reports its open pull requests' heads as that origin holds them. A file "HANG" in the
// folder makes every API request wait for good; "BROKEN" makes it answer text that is not JSON;
// "FAIL_CREATE" and "FAIL_VIEW" refuse creating and reading pull requests.
//
// Plain HTTP requests to the proxy port itself: GET /state answers the repositories as they
// are now. Each API request is logged as one JSON line {method, host, path, operation,
// variables} to requests.jsonl. When listening, one JSON line goes to standard output:
// {"port":<port>,"proxy":"http://127.0.0.1:<port>","ca":"<file>","requestsLog":"<file>"}.
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";

const [folder, fixturesFile] = process.argv.slice(2);
if (!folder || !fixturesFile) {
  console.error("usage: github_stand_in.mjs <folder> <fixtures.json>");
  process.exit(2);
}
fs.mkdirSync(folder, { recursive: true });
const file = (name) => path.join(folder, name);
const fixtures = JSON.parse(fs.readFileSync(fixturesFile, "utf8"));
const tokens = fixtures.tokens ?? {};
const repositories = new Map(Object.entries(fixtures.repositories ?? {}).map(([name, value]) => [name.toLowerCase(), { fullName: name, ...value }]));
const requestsLog = file("requests.jsonl");

function openssl(...args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}
fs.writeFileSync(file("leaf.ext"), "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
  + "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:api.github.com,DNS:github.com,DNS:localhost,IP:127.0.0.1\n");
openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"),
  "-days", "2", "-subj", "/CN=GitHub test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file("leaf.key"), "-out", file("leaf.csr"), "-subj", "/CN=api.github.com");
openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial",
  "-out", file("leaf.pem"), "-days", "2", "-extfile", file("leaf.ext"));

const json = (response, status, value) => {
  response.writeHead(status, { "content-type": "application/json; charset=utf-8" });
  response.end(JSON.stringify(value));
};

const pullUrl = (repository, pull) => `https://github.com/${repository.fullName}/pull/${pull.number}`;

/** An open pull request's head: the branch as the repository's origin on disk holds it now, unless a test pinned it. */
function headOf(repository, pull) {
  if (repository.origin && pull.state === "OPEN" && !pull.headPinned) {
    const read = spawnSync("git", ["--git-dir", repository.origin, "rev-parse", "--verify", "--quiet", `refs/heads/${pull.headRefName}`], { encoding: "utf8" });
    if (read.status === 0 && read.stdout.trim()) pull.headRefOid = read.stdout.trim();
  }
  return pull.headRefOid ?? "";
}

const pullId = (repository, pull) => `PR_${repository.fullName}#${pull.number}`;
const pullById = (id) => {
  for (const repository of repositories.values()) {
    const pull = (repository.pulls ?? []).find((candidate) => pullId(repository, candidate) === id);
    if (pull) return { repository, pull };
  }
  return null;
};
const failure = (response, message) => json(response, 200, { data: null, errors: [{ type: "UNPROCESSABLE", message }] });

/** A pull request as gh's GraphQL fragments read it. */
function pullNode(repository, pull) {
  headOf(repository, pull);
  const node = {
    number: pull.number, url: pullUrl(repository, pull), title: pull.title ?? "", body: pull.body ?? "", state: pull.state ?? "OPEN",
    isDraft: pull.isDraft ?? false, headRefName: pull.headRefName ?? "", baseRefName: pull.baseRefName ?? repository.default_branch ?? "main",
    headRefOid: pull.headRefOid ?? "", headRepositoryOwner: { id: "U_1", login: pull.headOwner ?? repository.fullName.split("/")[0] },
    mergeable: pull.mergeable ?? "UNKNOWN", mergeStateStatus: pull.mergeStateStatus ?? "UNKNOWN", reviewDecision: pull.reviewDecision ?? null,
    updatedAt: pull.updatedAt ?? "2026-12-01T10:00:00Z", mergedAt: pull.state === "MERGED" ? (pull.mergedAt ?? pull.updatedAt ?? "2026-12-01T10:00:00Z") : null,
    author: pull.author ? { login: pull.author, id: "U_2", name: pull.author } : null, id: pullId(repository, pull),
  };
  node.statusCheckRollup = { nodes: [{ commit: { statusCheckRollup: { contexts: { nodes: pull.checks ?? [], pageInfo: { hasNextPage: false, endCursor: "" } } } } }] };
  return node;
}

/** The pull requests a search text names: repo:, state:, is:, author:, type: and words of the title. */
function search(text) {
  const words = text.split(/\s+/).filter(Boolean);
  let repository;
  const filters = [];
  for (const word of words) {
    const [key, value] = word.includes(":") ? [word.slice(0, word.indexOf(":")), word.slice(word.indexOf(":") + 1)] : [null, word];
    if (key === "repo") repository = repositories.get(value.toLowerCase());
    else if (key === "type") continue;
    else if (key === "state") filters.push((pull) => (value === "open" ? pull.state === "OPEN" : pull.state !== "OPEN"));
    else if (key === "is" && value === "merged") filters.push((pull) => pull.state === "MERGED");
    else if (key === "is" && value === "unmerged") filters.push((pull) => pull.state !== "MERGED");
    else if (key === "is" && (value === "open" || value === "closed")) filters.push((pull) => (value === "open" ? pull.state === "OPEN" : pull.state !== "OPEN"));
    else if (key === "is" && value === "pr") continue;
    else if (key === "author") filters.push((pull) => pull.author === value);
    else if (key === "sort") continue;
    else filters.push((pull) => (pull.title ?? "").toLowerCase().includes(word.toLowerCase()));
  }
  if (!repository) return { repository: null, pulls: [] };
  return { repository, pulls: (repository.pulls ?? []).filter((pull) => filters.every((test) => test(pull))) };
}

function graphql(user, body, response) {
  const operation = /(?:query|mutation)\s+(\w+)/.exec(body.query ?? "")?.[1] ?? "";
  const variables = body.variables ?? {};
  const repositoryOf = () => repositories.get(`${variables.owner}/${variables.repo ?? variables.name}`.toLowerCase());
  if (operation === "RepositoryCreate") {
    const input = variables.input ?? {};
    const fullName = `${user.login}/${input.name}`;
    if (repositories.has(fullName.toLowerCase())) return json(response, 200, { data: null, errors: [{ type: "UNPROCESSABLE", message: "Name already exists on this account" }] });
    const created = { fullName, default_branch: "main", private: input.visibility === "PRIVATE", permissions: { admin: true, maintain: true, push: true, triage: true, pull: true },
      allow_squash_merge: true, allow_merge_commit: true, allow_rebase_merge: true, allow_auto_merge: false, pulls: [] };
    repositories.set(fullName.toLowerCase(), created);
    return json(response, 200, { data: { createRepository: { repository: { id: "R_new", name: input.name, owner: { login: user.login }, url: `https://github.com/${fullName}` } } } });
  }
  if (operation === "PullRequestList") {
    const repository = repositoryOf();
    if (!repository) return json(response, 200, { data: { repository: null }, errors: [{ type: "NOT_FOUND", message: `Could not resolve to a Repository with the name '${variables.owner}/${variables.repo}'.` }] });
    const states = variables.state ?? ["OPEN"];
    const pulls = (repository.pulls ?? []).filter((pull) => states.includes(pull.state ?? "OPEN")
      && (variables.headBranch === undefined || pull.headRefName === variables.headBranch)
      && (variables.baseBranch === undefined || pull.baseRefName === variables.baseBranch)).slice(0, variables.limit ?? 30);
    return json(response, 200, { data: { repository: { pullRequests: { totalCount: pulls.length, nodes: pulls.map((pull) => pullNode(repository, pull)), pageInfo: { hasNextPage: false, endCursor: "" } } } } });
  }
  if (operation === "PullRequestSearch") {
    const found = search(variables.q ?? "");
    const pulls = found.pulls.slice(0, variables.limit ?? 30);
    return json(response, 200, { data: { search: { issueCount: pulls.length, nodes: pulls.map((pull) => pullNode(found.repository, pull)), pageInfo: { hasNextPage: false, endCursor: "" } } } });
  }
  if (operation === "PullRequestByNumber") {
    if (fs.existsSync(file("FAIL_VIEW"))) return failure(response, "The stand-in cannot read pull requests now");
    const repository = repositoryOf();
    const pull = repository?.pulls?.find((candidate) => candidate.number === variables.pr_number);
    if (!pull) return json(response, 200, { data: { repository: { pullRequest: null } }, errors: [{ type: "NOT_FOUND", message: `Could not resolve to a PullRequest with the number of ${variables.pr_number}.` }] });
    return json(response, 200, { data: { repository: { pullRequest: pullNode(repository, pull) } } });
  }
  if (operation === "PullRequestForBranch") {
    const repository = repositoryOf();
    const states = variables.states ?? ["OPEN"];
    const pulls = (repository?.pulls ?? []).filter((pull) => pull.headRefName === variables.headRefName && states.includes(pull.state ?? "OPEN"));
    return json(response, 200, { data: { repository: { pullRequests: { nodes: pulls.map((pull) => ({ ...pullNode(repository, pull), isCrossRepository: false })) },
      defaultBranchRef: { name: repository?.default_branch ?? "main" } } } });
  }
  if (operation === "PullRequestCreate") {
    const input = variables.input ?? {};
    const repository = [...repositories.values()].find((candidate) => `R_${candidate.fullName.split("/")[1]}` === input.repositoryId);
    if (!repository) return failure(response, "Could not resolve to a node with the global id of 'R'.");
    if (fs.existsSync(file("FAIL_CREATE"))) return failure(response, "Validation Failed: the stand-in refuses to create pull requests");
    const number = Math.max(0, ...(repository.pulls ?? []).map((pull) => pull.number)) + 1;
    const pull = { number, title: input.title, body: input.body ?? "", state: "OPEN", isDraft: !!input.draft, headRefName: input.headRefName,
      baseRefName: input.baseRefName, author: user.login, mergeable: "MERGEABLE", mergeStateStatus: input.draft ? "DRAFT" : "CLEAN", reviewDecision: null,
      updatedAt: new Date().toISOString() };
    repository.pulls = [...(repository.pulls ?? []), pull];
    return json(response, 200, { data: { createPullRequest: { pullRequest: { id: pullId(repository, pull), url: pullUrl(repository, pull) } } } });
  }
  if (operation === "PullRequestMerge" || operation === "PullRequestAutoMerge") {
    const input = variables.input ?? {};
    const found = pullById(input.pullRequestId);
    if (!found) return failure(response, "Could not resolve to a PullRequest.");
    const { repository, pull } = found;
    if (pull.state !== "OPEN") return failure(response, "Pull Request is not mergeable");
    if (input.expectedHeadOid && input.expectedHeadOid !== headOf(repository, pull)) return failure(response, "Head branch was modified. Review and try the merge again.");
    if (operation === "PullRequestAutoMerge") {
      pull.autoMerge = input.mergeMethod;
      return json(response, 200, { data: { enablePullRequestAutoMerge: { clientMutationId: "" } } });
    }
    pull.state = "MERGED";
    pull.mergeMethod = input.mergeMethod;
    pull.mergedAt = new Date().toISOString();
    return json(response, 200, { data: { mergePullRequest: { clientMutationId: "" } } });
  }
  if (operation === "PullRequestReadyForReview") {
    const found = pullById(variables.input?.pullRequestId);
    if (!found) return failure(response, "Could not resolve to a PullRequest.");
    found.pull.isDraft = false;
    if (found.pull.mergeStateStatus === "DRAFT") found.pull.mergeStateStatus = "CLEAN";
    return json(response, 200, { data: { markPullRequestReadyForReview: { pullRequest: { id: pullId(found.repository, found.pull) } } } });
  }
  // gh asks once which pull-request fields this GitHub knows (merge queues and the like).
  if (operation === "PullRequest_fields") return json(response, 200, { data: { PullRequest: { fields: [{ name: "id" }, { name: "number" }, { name: "headRefOid" }] } } });
  // The repository queries of a clone (its fork parent and the like).
  const repository = repositoryOf();
  if (repository) {
    const [owner, name] = repository.fullName.split("/");
    return json(response, 200, { data: { repository: { id: `R_${name}`, name, owner: { login: owner }, parent: null, hasIssuesEnabled: true, hasWikiEnabled: true,
      viewerPermission: "ADMIN", squashMergeAllowed: repository.squashMergeAllowed ?? true,
      mergeCommitAllowed: repository.mergeCommitAllowed ?? true, rebaseMergeAllowed: repository.rebaseMergeAllowed ?? true, defaultBranchRef: { name: repository.default_branch ?? "main" }, isPrivate: !!repository.private, url: `https://github.com/${repository.fullName}` } } });
  }
  return json(response, 200, { data: { repository: null }, errors: [{ type: "NOT_FOUND", message: `Could not resolve to a Repository with the name '${variables.owner}/${variables.name ?? variables.repo}'.` }] });
}

function repositoryRest(repository) {
  const { pulls, fullName, squashMergeAllowed, mergeCommitAllowed, rebaseMergeAllowed, ...fields } = repository;
  const [owner, name] = fullName.split("/");
  return { id: 1, name, full_name: fullName, owner: { login: owner }, html_url: `https://github.com/${fullName}`, ...fields };
}

const site = https.createServer({ key: fs.readFileSync(file("leaf.key")), cert: fs.readFileSync(file("leaf.pem")) }, (request, response) => {
  let text = "";
  request.on("data", (chunk) => { text += chunk; });
  request.on("end", () => {
    const host = (request.headers.host ?? "").replace(/:\d+$/, "");
    const pathname = new URL(request.url, "https://stand-in").pathname.replace(/^\/api\/v3/, "");
    let body = {};
    try { body = text ? JSON.parse(text) : {}; } catch { body = {}; }
    const operation = request.method === "POST" && pathname === "/graphql" ? /(?:query|mutation)\s+(\w+)/.exec(body.query ?? "")?.[1] ?? "" : null;
    fs.appendFileSync(requestsLog, JSON.stringify({ method: request.method, host, path: pathname, operation, variables: body.variables ?? null }) + "\n");
    if (fs.existsSync(file("HANG"))) return;
    if (fs.existsSync(file("BROKEN"))) {
      response.writeHead(200, { "content-type": "application/json" });
      response.end("{not json");
      return;
    }
    const authorization = request.headers.authorization ?? "";
    const token = /^(?:token|bearer)\s+(.+)$/i.exec(authorization)?.[1];
    if (!token) return json(response, 401, { message: "Requires authentication", documentation_url: "https://docs.github.com/rest" });
    const user = tokens[token];
    if (!user) return json(response, 401, { message: "Bad credentials", documentation_url: "https://docs.github.com/rest" });
    if (request.method === "GET" && pathname === "/user") return json(response, 200, user);
    const repositoryPath = /^\/repos\/([^/]+)\/([^/]+)$/.exec(pathname);
    if (request.method === "GET" && repositoryPath) {
      const repository = repositories.get(`${repositoryPath[1]}/${repositoryPath[2]}`.toLowerCase());
      if (!repository) return json(response, 404, { message: "Not Found" });
      return json(response, 200, repositoryRest(repository));
    }
    if (request.method === "POST" && pathname === "/graphql") return graphql(user, body, response);
    return json(response, 404, { message: "Not Found" });
  });
});

const proxy = http.createServer((request, response) => {
  if (request.method === "GET" && request.url === "/state") {
    return json(response, 200, Object.fromEntries([...repositories.values()].map((repository) => [repository.fullName, repository])));
  }
  // POST /pull {repository, number, changes}: changes a pull request as someone on GitHub would
  // (a head set here stays, whatever the origin holds).
  if (request.method === "POST" && request.url === "/pull") {
    let text = "";
    request.on("data", (chunk) => { text += chunk; });
    request.on("end", () => {
      const { repository: name, number, changes } = JSON.parse(text);
      const pull = repositories.get(String(name).toLowerCase())?.pulls?.find((candidate) => candidate.number === number);
      if (!pull) return json(response, 404, { message: "Not Found" });
      Object.assign(pull, changes, changes.headRefOid ? { headPinned: true } : {});
      return json(response, 200, pull);
    });
    return undefined;
  }
  response.writeHead(404);
  response.end();
});
proxy.on("connect", (request, socket) => {
  socket.write("HTTP/1.1 200 Connection established\r\n\r\n");
  site.emit("connection", socket);
});
proxy.listen(0, "127.0.0.1", () => {
  const port = proxy.address().port;
  process.stdout.write(JSON.stringify({ port, proxy: `http://127.0.0.1:${port}`, ca: file("ca.pem"), requestsLog }) + "\n");
});
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
