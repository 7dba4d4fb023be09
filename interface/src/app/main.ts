// The module entry: reports the stage, then loads and runs the start-up module.
const surface = window.__TAVRIN_STARTUP__;
surface?.stage("entry");
import("./startApplication")
  .then((module) => module.startApplication())
  .catch(() => {
    surface?.fail();
  });
