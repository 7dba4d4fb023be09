import { defineConfig } from "vite";

// The build output is embedded into the executable by the CMake build, which names the
// folder through TAVRIN_INTERFACE_OUT.
export default defineConfig({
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
