// A display of the test's own: with TAVRIN_E2E_OWN_DISPLAY=1 the script starts an Xvfb
// server before anything else runs and points DISPLAY at it, so window tests run side by side
// without sharing one display's input focus. The server asks the kernel for a free display
// number itself (-displayfd), which two tests starting at once cannot both be given.

import { spawn } from "node:child_process";

if (process.env.TAVRIN_E2E_OWN_DISPLAY === "1") {
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    server.once("error", reject);
    server.once("exit", (code, signal) => reject(new Error(`Xvfb ended before it was ready (${code ?? signal})`)));
    server.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.trim());
    });
  });
  server.removeAllListeners("exit");
  server.stdio[3].destroy();
  server.unref();
  process.env.DISPLAY = `:${number}`;
  const stop = () => {
    try {
      server.kill("SIGTERM");
    } catch {
      // already gone
    }
  };
  process.on("exit", stop);
  // A time-out's SIGTERM would otherwise end the script without its exit handlers.
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    process.once(signal, () => {
      stop();
      process.exit(128 + ({ SIGTERM: 15, SIGINT: 2, SIGHUP: 1 })[signal]);
    });
  }
}
