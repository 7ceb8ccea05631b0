// Scene runs over the WebSocket. The service's messages carry no run identity: every run of this connection
// ends with exactly one "done", in the order the runs were started, so runs are kept in that order and each
// message belongs to the oldest run still waiting for its "done". A stopped run's late "done" therefore
// never ends the run that replaced it.

import { baseName } from "./files.js";

const KEEP_RUNS = 30;

const OUTCOMES = {
  running: "running",
  ok: "finished",
  failed: "failed",
  empty: "finished without an animation",
  stopped: "stopped",
  lost: "lost with the connection",
};

function clock(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export class Runs extends EventTarget {
  constructor({ output, connection }) {
    super();
    this.output = output;
    this.connection = connection;
    this.runs = [];     // every run shown, oldest first
    this.waiting = [];  // runs whose "done" has not arrived, in start order
    this.count = 0;
    this.ticker = null;
  }

  get latest() {
    return this.runs[this.runs.length - 1] || null;
  }

  get active() {
    const run = this.latest;
    return run && !run.ended ? run : null;
  }

  start(path, debug) {
    if (!this.connection.send({ type: "run", path, debug })) return null;
    // The service stops this connection's earlier run itself; it still ends with its own "done".
    for (const run of this.waiting) run.superseded = true;
    const run = {
      n: ++this.count, path, debug, started: new Date(), startedAt: performance.now(),
      ended: false, outcome: "running", exitCode: undefined, tree: null,
      stopAsked: false, superseded: false, parseError: false, startError: false,
    };
    this.waiting.push(run);
    this.runs.push(run);
    this.draw(run);
    this.trim();
    this.tick();
    this.dispatchEvent(new CustomEvent("change", { detail: { run } }));
    return run;
  }

  stop() {
    const run = this.active;
    if (!run || run.stopAsked) return;
    if (!this.connection.send({ type: "terminate" })) return;
    run.stopAsked = true;
    this.note(run);
    this.dispatchEvent(new CustomEvent("change", { detail: { run } }));
  }

  // "output", "error", "tree" and "done".
  handle(message) {
    const run = this.waiting[0];
    if (!run) return;  // a run of an earlier connection, which the service has already stopped
    switch (message.type) {
      case "output":
      case "error":
        if (message.type === "error") {
          if (message.text.startsWith("failed to parse animation: ")) run.parseError = true;
          if (message.text.startsWith("Failed to start python3: ")) run.startError = true;
        }
        this.line(run, message.text, message.type === "error");
        break;
      case "tree":
        run.tree = message;
        this.dispatchEvent(new CustomEvent("tree", { detail: { run, tree: message } }));
        break;
      case "done":
        this.waiting.shift();
        this.finish(run, message.exit_code);
        break;
    }
  }

  // The connection dropped: the service stops the runs of a closed connection and their messages are gone.
  connectionLost() {
    for (const run of this.waiting.splice(0)) {
      run.ended = true;
      run.outcome = "lost";
      run.summary = "the connection to the service was lost; the service stopped this run";
      this.note(run);
    }
    this.tick();
    this.dispatchEvent(new CustomEvent("change", { detail: {} }));
  }

  finish(run, exitCode) {
    run.ended = true;
    run.exitCode = exitCode;
    run.elapsed = (performance.now() - run.startedAt) / 1000;
    if (exitCode === null) {
      if (run.startError) [run.outcome, run.summary] = ["failed", "python3 could not be started"];
      else if (run.stopAsked || run.superseded) [run.outcome, run.summary] = ["stopped", run.superseded ? "replaced by the next run" : "stopped on request"];
      else [run.outcome, run.summary] = ["failed", "ended by a signal"];
    } else if (exitCode !== 0) {
      [run.outcome, run.summary] = ["failed", `exit code ${exitCode}`];
    } else if (run.tree) {
      const frames = run.tree.frame_count;
      const scenes = run.tree.scenes.length;
      [run.outcome, run.summary] = ["ok", `${frames} frame${frames === 1 ? "" : "s"} in ${scenes} scene${scenes === 1 ? "" : "s"}`];
    } else if (run.parseError) {
      [run.outcome, run.summary] = ["failed", "the animation it wrote does not parse"];
    } else {
      [run.outcome, run.summary] = ["empty", "exit code 0, but it wrote no animation"];
    }
    this.note(run);
    this.tick();
    this.dispatchEvent(new CustomEvent("ended", { detail: { run } }));
    this.dispatchEvent(new CustomEvent("change", { detail: { run } }));
  }

  draw(run) {
    for (const other of this.output.querySelectorAll("details.run")) other.open = false;
    const box = document.createElement("details");
    box.className = "run";
    box.open = true;
    const head = document.createElement("summary");
    const title = document.createElement("span");
    title.className = "title";
    title.textContent = `Run ${run.n} · ${baseName(run.path)}${run.debug ? " · debug" : ""}`;
    title.title = run.path;
    const time = document.createElement("time");
    time.dateTime = run.started.toISOString();
    time.textContent = clock(run.started);
    const outcome = document.createElement("span");
    outcome.className = "outcome";
    head.append(title, outcome, time);
    const lines = document.createElement("ol");
    lines.className = "lines";
    box.append(head, lines);
    box.dataset.run = String(run.n);
    run.el = box;
    run.linesEl = lines;
    run.outcomeEl = outcome;
    this.output.append(box);
    this.note(run);
    this.scroll(true);
  }

  note(run) {
    run.el.dataset.outcome = run.outcome;
    let text = OUTCOMES[run.outcome];
    if (run.outcome === "running" && run.stopAsked) text = "stopping";
    if (run.summary) text += ` — ${run.summary}`;
    if (run.ended && run.elapsed !== undefined) text += ` (${run.elapsed.toFixed(1)} s)`;
    run.outcomeEl.textContent = text;
  }

  line(run, text, isError) {
    const atEnd = this.output.scrollTop + this.output.clientHeight >= this.output.scrollHeight - 4;
    const item = document.createElement("li");
    item.className = isError ? "stderr" : "stdout";
    if (isError) {
      const tag = document.createElement("span");
      tag.className = "tag";
      tag.textContent = "err";
      tag.title = "standard error";
      item.append(tag);
    }
    item.append(text);
    run.linesEl.append(item);
    this.scroll(atEnd);
  }

  scroll(follow) {
    if (follow) this.output.scrollTop = this.output.scrollHeight;
  }

  trim() {
    while (this.runs.length > KEEP_RUNS && this.runs[0].ended) this.runs.shift().el.remove();
  }

  // The elapsed time of the active run, shown while it lasts.
  tick() {
    const run = this.active;
    clearInterval(this.ticker);
    this.ticker = null;
    const show = () => this.dispatchEvent(new CustomEvent("tick", { detail: {
      run: this.active, elapsed: this.active ? (performance.now() - this.active.startedAt) / 1000 : 0,
    } }));
    show();
    if (run) this.ticker = setInterval(show, 100);
  }

  clear() {
    for (const run of this.runs.filter((r) => r.ended)) run.el.remove();
    this.runs = this.runs.filter((r) => !r.ended);
  }
}
