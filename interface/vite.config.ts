import { readFileSync } from "node:fs";
import { defineConfig, type Plugin } from "vite";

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
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
