// The start-up surface: owns the status card and the page's single start-up outcome, and
// still works when every module fails to load. A classic script without imports.
(function () {
  "use strict";
  var STAGES = ["bootstrap", "entry", "hydration", "app-import", "mount", "render"];
  var GENERIC_TITLE = "Tavrin Zedi couldn\u2019t finish starting";
  var root = document.documentElement;
  var stage = "bootstrap";
  var state = "pending";
  var notifier = null;
  var outcome = null;
  var sent = false;
  var deadline = null;

  function byId(id) {
    return document.getElementById(id);
  }
  function setText(id, text) {
    var element = byId(id);
    if (element) element.textContent = text;
  }
  function refresh() {
    if (state === "waiting") {
      setText("startup-title", "Tavrin Zedi is still starting");
      setText("startup-description", "Startup is taking longer than expected. You can keep waiting, or close the app and open it again. Your saved data has not been reset.");
    } else if (state === "failed") {
      setText("startup-title", GENERIC_TITLE);
      setText("startup-description", stage === "hydration"
        ? "Tavrin Zedi couldn\u2019t load your saved app data safely. Close the app and try again. If this continues, contact support before deleting or resetting any app data."
        : "Close the app and open it again. If this continues, reinstall the latest version or contact support. Your saved data has not been reset.");
    }
    setText("startup-stage", "Startup stage: " + stage);
  }
  function send() {
    if (!notifier || !outcome || sent) return;
    sent = true;
    try {
      notifier(outcome.command, outcome.stage);
    } catch (error) {
      // An outcome is never retried.
    }
  }
  function stopDeadline() {
    if (deadline !== null) clearTimeout(deadline);
    deadline = null;
  }
  function showCard() {
    var card = byId("startup-status");
    if (card) card.hidden = false;
  }

  var surface = {
    stage: function (name) {
      if (state === "failed" || state === "ready") return;
      if (STAGES.indexOf(name) >= 0) stage = name;
      refresh();
    },
    failed: function () {
      return state === "failed";
    },
    fail: function (name) {
      if (state === "failed") return;
      if (STAGES.indexOf(name) >= 0) stage = name;
      var wasReady = state === "ready";
      state = "failed";
      stopDeadline();
      root.classList.remove("startup-pending", "startup-ready");
      showCard();
      refresh();
      if (!outcome && !wasReady) outcome = { command: "startup_failed", stage: stage };
      send();
    },
    ready: function () {
      if (state === "failed" || state === "ready") return;
      state = "ready";
      stopDeadline();
      root.classList.remove("startup-pending");
      root.classList.add("startup-ready");
      var card = byId("startup-status");
      if (card) card.hidden = true;
      if (!outcome) outcome = { command: "startup_ready" };
      send();
    },
    registerNotifier: function (callback) {
      if (notifier) return;
      notifier = callback;
      send();
    },
  };
  window.__TAVRIN_STARTUP__ = surface;
  root.classList.add("startup-pending");

  document.addEventListener("DOMContentLoaded", refresh, { once: true });
  window.addEventListener("error", function (event) {
    if (state === "ready" || (stage !== "bootstrap" && stage !== "entry")) return;
    var target = event.target;
    if (target === window || (target && target.tagName === "SCRIPT")) surface.fail();
  }, true);
  deadline = setTimeout(function () {
    deadline = null;
    if (state !== "pending") return;
    state = "waiting";
    root.classList.remove("startup-pending");
    refresh();
  }, 10000);
})();
