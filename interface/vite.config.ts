import { readdirSync, readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { defineConfig, type Plugin, type UserConfig } from "vite";

// The display fonts' licences ship beside them, under "/font-licenses/".
function fontLicenses(): Plugin {
  const fonts = ["pixelify-sans", "vt323"];
  return {
    name: "font-licenses",
    generateBundle() {
      for (const font of fonts) {
        const source = readFileSync(new URL(`./node_modules/@fontsource/${font}/LICENSE`, import.meta.url), "utf8");
        this.emitFile({ type: "asset", fileName: `font-licenses/${font}.txt`, source });
      }
    },
  };
}

// The published model-pricing catalogue lies under the deployment's catalogue base, which the
// CMake build passes in (the same value the page's connect-src allows).
const catalogueBase = process.env.TAVRIN_PRICING_CATALOGUE_BASE || "https://raw.githubusercontent.com/tavrin-zedi/tavrin-zedi/main/";

// The test files, split by what they run in: a file whose first line asks for jsdom tests a page,
// every other one is plain logic.
function testFiles(): { page: string[]; logic: string[] } {
  const page: string[] = [];
  const logic: string[] = [];
  const src = new URL("./src/", import.meta.url);
  for (const entry of readdirSync(src, { recursive: true, encoding: "utf8" }).sort()) {
    const name = entry.split("\\").join("/");
    if (!/\.test\.tsx?$/.test(name)) continue;
    const first = readFileSync(new URL(name, src), "utf8").split("\n", 1)[0];
    (/@vitest-environment\s+jsdom\b/.test(first) ? page : logic).push(`src/${name}`);
  }
  return { page, logic };
}

// The build output is embedded into the executable by the CMake build, which names the
// folder through TAVRIN_INTERFACE_OUT.
export default defineConfig({
  plugins: [fontLicenses()],
  define: { __TAVRIN_PRICING_CATALOGUE__: JSON.stringify(`${catalogueBase}model-pricing.json`) },
  build: {
    outDir: process.env.TAVRIN_INTERFACE_OUT ?? "dist",
    emptyOutDir: true,
    manifest: true,
    target: "es2022",
    sourcemap: false,
    rollupOptions: {
      input: { index: "index.html", shared: "src/app/shared.ts" },
      preserveEntrySignatures: "strict",
    },
  },
  test: vitestOptions(),
});

// Plain-logic files share worker threads and their loaded modules: a file must leave behind
// no state that another one could see (fake timers, stubbed globals, filled module stores).
// Page files each get a fresh process, since React, jsdom and Testing Library bind to the
// document they first see. The two pools run side by side, and the page files, which take nearly
// all of the time, get at least two workers: Vitest gives each pool one worker fewer than the
// cores, a single one on a two-core machine.
function vitestOptions(): NonNullable<UserConfig["test"]> {
  const { page, logic } = testFiles();
  return {
    // Read when the pools start, which the projects below share.
    poolOptions: {
      threads: { isolate: false },
      forks: { maxForks: Math.max(2, availableParallelism() - 1) },
    },
    projects: [
      { extends: true, test: { name: "logic", include: logic, pool: "threads", isolate: false } },
      { extends: true, test: { name: "page", include: page, pool: "forks" } },
    ],
  };
}
