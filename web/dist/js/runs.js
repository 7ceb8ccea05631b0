// Scene runs over the WebSocket. The service's messages carry no run identity: every run of this connection
// ends with exactly one "done", in the order the runs were started, so runs are kept in that order and each
// message belongs to the oldest run still waiting for its "done". A stopped run's late "done" therefore
// never ends the run that replaced it.
//
// Output lines are counted as they arrive but drawn once per animation frame, in one batch, with one scroll;
// a run shows its last SHOWN_LINES lines and says how many earlier ones are hidden, so a scene that prints
// without end costs the page the same as one that prints a screenful.

import { baseName } from "./files.js";

const KEEP_RUNS = 30;
export const SHOWN_LINES = 3000;

const OUTCOMES = {
  running: "running",
  ok: "finished",
  failed: "failed",
  empty: "finished without an animation",
  stopped: "stopped",
  lost: "lost with the connection",
};

// `File "scenes/a.tvpy", line 3` in a Python traceback.
const TRACEBACK_LINE = /^\s*File "([^"]+)", line (\d+)/;

function clock(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export class Runs extends EventTarget {
  // `projectFile(path)`: the project's path of a file that a run names (relative or absolute), or null.
  constructor({ output, connection, projectFile }) {
    super();
    this.output = output;
    this.connection = connection;
    this.projectFile = projectFile;
    this.runs = [];     // every run shown, oldest first
    this.waiting = [];  // runs whose "done" has not arrived, in start order
    this.count = 0;
    this.ticker = null;
    this.pending = [];  // lines not drawn yet: {run, text, isError, at}
    this.frameAsked = false;
    // A traceback's line is a button: a click or Enter shows it in the editor.
    output.addEventListener("click", (event) => {
      const line = event.target.closest("button[data-line]");
      if (line) this.dispatchEvent(new CustomEvent("goto", { detail: { path: line.dataset.path, line: Number(line.dataset.line) } }));
    });
  }

  get latest() {
    return this.runs[this.runs.length - 1] || null;
  }

  get active() {
    const run = this.latest;
    return run && !run.ended ? run : null;
  }

  start(path, debug, why) {
    if (!this.connection.send({ type: "run", path, debug })) return null;
    // The service stops this connection's earlier run itself; it still ends with its own "done".
    for (const run of this.waiting) run.superseded = true;
    const run = {
      n: ++this.count, path, debug, why, started: new Date(), startedAt: performance.now(),
      ended: false, outcome: "running", exitCode: undefined, tree: null, lines: 0, shown: 0, hidden: 0,
      stopAsked: false, superseded: false, parseError: false, startError: false, places: [],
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
        if (message.type === "error") this.readError(run, message.text);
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

  readError(run, text) {
    if (text.startsWith("failed to parse animation: ")) run.parseError = true;
    if (text.startsWith("Failed to start python3: ")) run.startError = true;
    const place = this.placeIn(text);
    // In the order the traceback lists them: the outer calls first.
    if (place) run.places.push(place);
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
    this.flush();  // the block shows all its lines when it says how the run ended
    run.ended = true;
    run.exitCode = exitCode;
    // From the request to the arrival of its "done": the page's drawing does not delay either.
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
    box.append(head);
    if (run.why) {
      const why = document.createElement("p");
      why.className = "why";
      why.textContent = `started by itself ${run.why}`;
      box.append(why);
    }
    const hidden = document.createElement("p");
    hidden.className = "hidden-lines";
    hidden.hidden = true;
    const lines = document.createElement("div");
    lines.className = "lines";
    box.append(hidden, lines);
    box.dataset.run = String(run.n);
    run.el = box;
    run.linesEl = lines;
    run.hiddenEl = hidden;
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
    run.lines++;
    this.pending.push({ run, text, isError });
    // Lines that could never be shown are not kept waiting (a hidden tab draws nothing until it shows).
    if (this.pending.length > 2 * SHOWN_LINES) {
      for (const dropped of this.pending.splice(0, this.pending.length - SHOWN_LINES)) dropped.run.hidden++;
    }
    if (!this.frameAsked) {
      this.frameAsked = true;
      requestAnimationFrame(() => {
        this.frameAsked = false;
        this.flush();
      });
    }
  }

  // Draws the waiting lines: one fragment per run, the oldest lines beyond the cap removed, one scroll.
  flush() {
    const batch = this.pending;
    this.pending = [];
    if (batch.length === 0) return;
    const { output } = this;
    const follow = output.scrollTop + output.clientHeight >= output.scrollHeight - 4;
    const touched = new Map();  // run -> fragment
    for (const { run, text, isError } of batch) {
      let fragment = touched.get(run);
      if (!fragment) touched.set(run, (fragment = document.createDocumentFragment()));
      fragment.append(this.lineElement(run, text, isError));
    }
    for (const [run, fragment] of touched) {
      // One block per batch, so the oldest lines mostly go a block at a time.
      const chunk = document.createElement("div");
      chunk.className = "chunk";
      const added = fragment.childElementCount;
      chunk.append(fragment);
      run.linesEl.append(chunk);
      run.shown += added;
      let excess = run.shown - SHOWN_LINES;
      if (excess > 0) {
        run.hidden += excess;
        run.shown -= excess;
        for (let first = run.linesEl.firstElementChild; excess > 0; first = run.linesEl.firstElementChild) {
          if (first.childElementCount <= excess) {
            excess -= first.childElementCount;
            first.remove();
          } else {
            const range = document.createRange();
            range.setStartBefore(first.firstElementChild);
            range.setEndAfter(first.children[excess - 1]);
            range.deleteContents();
            excess = 0;
          }
        }
      }
      if (run.hidden > 0) {
        run.hiddenEl.hidden = false;
        run.hiddenEl.textContent = `${run.hidden.toLocaleString("en")} earlier line${run.hidden === 1 ? "" : "s"} ` +
          `hidden: the last ${SHOWN_LINES.toLocaleString("en")} are shown`;
      }
    }
    this.scroll(follow);
  }

  lineElement(run, text, isError) {
    const item = document.createElement("div");
    item.className = isError ? "stderr" : "stdout";
    if (isError) {
      const tag = document.createElement("span");
      tag.className = "tag";
      tag.textContent = "err";
      tag.title = "standard error";
      item.append(tag);
      const place = this.placeIn(text);
      if (place) {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "goto";
        button.dataset.path = place.path;
        button.dataset.line = String(place.line);
        button.title = `Show line ${place.line} of ${place.path} in the editor`;
        button.textContent = text;
        item.append(button);
        return item;
      }
    }
    item.append(text);
    return item;
  }

  // The project file and line that a traceback's line names, or null.
  placeIn(text) {
    const found = TRACEBACK_LINE.exec(text);
    const path = found && this.projectFile(found[1]);
    return path ? { path, line: Number(found[2]) } : null;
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
}
