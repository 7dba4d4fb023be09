// Checks that the interface's source files import only downward through the floors
// base ← bridge ← ui ← features ← components ← app, that base and bridge stay plain TypeScript, and that
// a feature reaches into another feature only where the list below allows it.
// Usage: node scripts/check-layers.mjs   (exits 1 and lists file:line for each offence)
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const FLOORS = ["base", "bridge", "ui", "features", "components", "app"];
const PLAIN_FLOORS = new Set(["base", "bridge"]);
// The features another feature may import; everything else goes through a lower floor.
const FEATURE_IMPORTS = {
  agents: ["chat", "settings"],
  approvals: ["chat"],
  chat: ["guards", "persistence"],
  checkpoints: ["chat"],
  codex: ["chat", "persistence", "providers"],
  git: ["chat", "github", "persistence"],
  github: ["chat"],
  guards: ["persistence"],
  onboarding: [],
  palette: [],
  performance: ["chat", "persistence"],
  queue: ["chat", "persistence"],
  settings: ["persistence", "providers"],
  feedback: ["persistence", "terminal"],
  skills: ["persistence"],
  terminal: ["codex", "settings"],
  turns: ["chat", "codex", "persistence", "providers", "skills"],
  usage: ["chat", "guards", "persistence"],
  voice: [],
  worktrees: ["chat", "checkpoints"],
  workflows: ["chat", "guards", "persistence", "schedules", "settings", "terminal"],
  schedules: ["persistence", "providers", "settings"],
};

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const src = join(root, "src");

function walk(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return walk(path);
    return /\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

/**
 * The floor and, under features, the area of a path inside src; null outside every floor.
 * A file sits inside a floor's folder (and, under features, inside an area's folder); an
 * imported path may also name the folder itself.
 */
function placeOf(path, isFile) {
  const parts = relative(src, path).split(sep);
  const depth = parts[0] === "features" ? 3 : 2;
  if (!FLOORS.includes(parts[0]) || (isFile && parts.length < depth)) return null;
  const area = parts[0] === "features" && parts.length >= 2 ? parts[1] : null;
  return { floor: parts[0], area };
}

const insideSrc = (path) => !relative(src, path).startsWith("..");

// Static imports and re-exports start a line; dynamic imports may sit anywhere. Lines are
// taken from the position of the specifier, so a statement spread over lines points at
// its "from".
const PATTERNS = [
  /^[ \t]*(?:import|export)\b(?:[^;"'`]|\n)*?\bfrom\s*(["'])([^"'\n]+)\1/gm,
  /^[ \t]*import\s*(["'])([^"'\n]+)\1/gm,
  /\bimport\s*\(\s*(["'])([^"'\n]+)\1\s*\)/g,
];

function specifiers(text) {
  const found = [];
  for (const pattern of PATTERNS) {
    for (const match of text.matchAll(pattern)) {
      const at = match.index + match[0].lastIndexOf(match[1] + match[2] + match[1]);
      found.push({ specifier: match[2], line: text.slice(0, at).split("\n").length });
    }
  }
  return found.sort((a, b) => a.line - b.line);
}

const isReact = (specifier) => /^react(-dom)?(\/|$)/.test(specifier);

const problems = [];
const files = walk(src).sort();
for (const file of files) {
  const name = relative(root, file).split(sep).join("/");
  const place = placeOf(file, true);
  if (!place) {
    problems.push(`${name}:1: lies outside the floors (${FLOORS.join(", ")})`);
    continue;
  }
  const rank = FLOORS.indexOf(place.floor);
  const plain = PLAIN_FLOORS.has(place.floor);
  if (plain && file.endsWith(".tsx")) problems.push(`${name}:1: ${place.floor} holds plain TypeScript only, not .tsx`);
  for (const { specifier, line } of specifiers(readFileSync(file, "utf8"))) {
    const where = `${name}:${line}`;
    if (!specifier.startsWith(".") && !specifier.startsWith("/")) {
      if (plain && isReact(specifier)) problems.push(`${where}: ${place.floor} must not import "${specifier}"`);
      continue;
    }
    const target = specifier.startsWith("/") ? join(root, specifier) : resolve(dirname(file), specifier);
    if (!insideSrc(target)) continue;
    const targetPlace = placeOf(target, false);
    if (!targetPlace) {
      problems.push(`${where}: imports "${specifier}", which lies outside the floors`);
      continue;
    }
    if (FLOORS.indexOf(targetPlace.floor) > rank) {
      problems.push(`${where}: ${place.floor} imports the higher floor ${targetPlace.floor} through "${specifier}"`);
    } else if (place.area && targetPlace.area && place.area !== targetPlace.area && !(FEATURE_IMPORTS[place.area] ?? []).includes(targetPlace.area)) {
      problems.push(`${where}: feature ${place.area} imports feature ${targetPlace.area} through "${specifier}"`);
    }
  }
}

if (problems.length > 0) {
  console.error(problems.join("\n"));
  console.error(`check-layers: ${problems.length} offence(s); floors import only downward: ${FLOORS.join(" ← ")}`);
  process.exit(1);
}
console.log(`check-layers: ${files.length} files, every import goes downward`);
