// The authoring page of `tarnivolk open`: wires the connection, files, editor, runs, preview and exports
// together, and holds what spans them: which scene runs, when runs start by themselves, and the banner.

import { Connection, token } from "./api.js";
import { DiskTexts, FileTree, baseName, isScene, sameFile, versionOf } from "./files.js";
import { Editor } from "./editor.js";
import { Runs } from "./runs.js";
import { Preview } from "./preview.js";
import { Exports } from "./exports.js";
import { Inspector } from "./inspect.js";
import { Splitter } from "./splitter.js";
import { guardFocus } from "./focus.js";

const $ = (id) => document.getElementById(id);

const connection = new Connection();
const disk = new DiskTexts(connection);
const files = new FileTree({ tree: $("files"), connection });
const editor = new Editor({
  host: $("editor-host"), name: $("file-name"), dirtyMark: $("dirty"), readOnlyMark: $("read-only"),
  errorMark: $("error-at"), saveButton: $("save"), notice: $("editor-notice"), connection, disk,
});
const runs = new Runs({
  output: $("output"), connection, projectFile: (named) => files.files().find((path) => sameFile(named, path)) ?? null,
});
const preview = new Preview({
  stage: $("stage"), canvas: $("frame"), note: $("stage-note"), source: $("frames-from"),
  marks: $("marks"), scenes: $("scene-names"), scrub: $("scrub"), label: $("frame-label"), where: $("frame-where"),
  play: $("play"), first: $("first"), last: $("last"), back: $("back"), forward: $("forward"),
  prevCue: $("prev-cue"), nextCue: $("next-cue"), scenePicker: $("scene-picker"), inspect: $("inspect"),
}, connection);
const exports = new Exports($("exports"), { connection, files, preview });
const inspector = new Inspector({
  button: $("inspect"), stage: $("stage"), outline: $("pick-outline"), marker: $("pick-marker"), info: $("pick-info"),
  preview, connection,
});
new Splitter({ handle: $("splitter"), workspace: $("workspace"), before: $("edit-pane"), after: $("preview-pane") });

const ui = {
  banner: $("banner"), bannerText: $("banner-text"), retry: $("retry"), status: $("project-status"),
  run: $("run"), stop: $("stop"), debug: $("debug"), autoRun: $("auto-run"), target: $("run-target"),
  runState: $("run-state"), newFile: $("new-file"), newDir: $("new-dir"), newItem: $("new-item"),
};

let scene = null;            // the scene file that Run runs: the last .tvpy opened
let prologue = null;         // the configured prologue, as the page read it from tarnivolk.toml
let animationFrom = null;    // the scene whose run made the animation the preview shows
let fps = null;

// --- connection

connection.addEventListener("state", ({ detail }) => {
  document.body.dataset.connection = detail.state;
  // Whether this connection's greeting is over: from then on only the author's actions start runs.
  if (detail.state !== "online") document.body.dataset.greeting = "waiting";
  const { banner, bannerText, retry } = ui;
  banner.hidden = detail.state === "online" || (detail.state === "connecting" && !connection.everOnline);
  retry.hidden = detail.state !== "offline";
  if (detail.state === "offline") {
    const seconds = Math.max(0, Math.round((detail.retryAt - Date.now()) / 100) / 10);
    bannerText.textContent = `${detail.reason} Trying again in ${seconds} s; your edits stay on this page.`;
    runs.connectionLost();
    preview.pause();
    ui.status.textContent = "Not connected";
  } else if (detail.state === "connecting") {
    bannerText.textContent = "The connection to the service was lost. Reconnecting…";
  } else if (detail.state === "unauthorized") {
    banner.hidden = false;
    bannerText.textContent = "The token in this address is not the service's: open the address that " +
      "`tarnivolk open` printed.";
    ui.status.textContent = "Not connected";
  } else if (detail.state === "online") {
    restore(detail.restored);
  }
  updateControls();
  exports.updateEnabled();
  editor.updateSave();
  preview.update();
});
ui.retry.addEventListener("click", () => connection.retryNow());

// Controls that go or are disabled under the focus (Retry while reconnecting, Stop once asked, Save while
// it saves, the error's line once a run starts) hand it on: back to where the author was, or to the editor.
guardFocus(ui.banner, (origin) => [ui.retry, origin, editor.focusTarget(), ui.run, files.item(files.active)]);
guardFocus(document.querySelector("#edit-pane .pane-head"), () => [ui.save, editor.focusTarget()]);
guardFocus(document.querySelector("#edit-pane .run-bar"), () => [ui.stop, ui.run, editor.focusTarget()]);

// After a reconnection the service may be a new process: list files again and re-read the open file and
// the settings.
async function restore(again) {
  await files.refresh();
  exports.sequencesChanged();
  readSettings();
  if (again && editor.path && !editor.dirty()) disk.announced(editor.path);
}

// What the preview shows once connected: the animation the service holds, whose summary comes with the
// greeting. A greeting without one says the service holds none (a new process): after a reconnection the
// scene whose animation the preview showed runs again, unless the author started a run of their own
// meanwhile (held until the greeting was over, so it is known here): the author's run is the newer word.
connection.addEventListener("greeting", ({ detail: { tree, restored } }) => {
  document.body.dataset.greeting = "over";
  if (tree) {
    showAnimation(tree, null);
    return;
  }
  if (!restored) return;
  if (runs.active) return;
  if (animationFrom) startRun(animationFrom, "to restore the animation after the reconnection");
  else if (preview.anim) {
    preview.forget("The service has no animation now (it was started again): run the scene again.");
    exports.animationChanged();
  }
});

function showAnimation(tree, run) {
  if (run) animationFrom = run.path;
  preview.setAnimation(tree, run).then(() => exports.animationChanged());
  exports.animationChanged();
}

connection.addEventListener("message", ({ detail: message }) => {
  switch (message.type) {
    case "config":
      fps = message.fps;
      ui.status.textContent = `${fps} frames per second`;
      preview.setFps(fps);
      exports.setFps(fps);
      readSettings();
      break;
    case "file_changed":
      files.scheduleRefresh();
      disk.announced(message.path);
      break;
    default:
      runs.handle(message);
  }
});

// The prologue re-runs the scene when it changes; the service's config message does not name it.
async function readSettings() {
  try {
    const response = await connection.request("/file", { params: { path: "tarnivolk.toml" } });
    if (!response.ok) return;
    const text = await response.text();
    // Top-level `prologue = "…"`, before any [table].
    const top = text.split(/^\s*\[/m)[0];
    const found = top.match(/^\s*prologue\s*=\s*(?:"((?:[^"\\]|\\.)*)"|'([^']*)')/m);
    const next = found ? (found[1] ?? found[2]).replace(/^\.\//, "") : null;
    if (next !== prologue) {
      if (prologue && prologue !== editor.path) disk.forget(prologue);
      prologue = next;
      if (prologue) watch(prologue);
    }
  } catch {
    // read again on the next config message or reconnection
  }
}

// Remembers a file's disk text, so outside changes to it are noticed even when it is not open.
async function watch(path) {
  if (disk.has(path)) return;
  try {
    const response = await connection.request("/file", { params: { path } });
    if (response.ok) disk.remember(path, versionOf(response));
  } catch {
    // noticed again after the reconnection
  }
}

// --- files and editor

files.addEventListener("open", ({ detail }) => editor.open(detail.path));
files.addEventListener("listed", () => exports.sequencesChanged());
editor.addEventListener("opened", ({ detail }) => {
  files.select(detail.path);
  if (isScene(detail.path)) scene = detail.path;
  // Disk texts are kept for the open file, the scene that runs and the prologue.
  for (const path of disk.paths()) {
    if (path !== editor.path && path !== scene && path !== prologue) disk.forget(path);
  }
  updateControls();
});
editor.addEventListener("saved", ({ detail }) => autoRun(detail.path, "after the save"));
editor.addEventListener("reloaded", ({ detail }) => autoRun(detail.path, "after the change on disk"));
disk.addEventListener("changed", ({ detail }) => {
  // The open file's changes are the editor's to settle; others re-run when they are the scene or prologue.
  if (detail.path !== editor.path) autoRun(detail.path, "after the change on disk");
});

function autoRun(path, why) {
  if (!ui.autoRun.checked || !scene || !connection.online) return;
  if (path === scene || (prologue && path === prologue)) startRun(scene, why);
}

ui.newFile.addEventListener("click", () => askName("file"));
ui.newDir.addEventListener("click", () => askName("dir"));
ui.newItem.addEventListener("submit", async (event) => {
  event.preventDefault();
  const form = ui.newItem;
  const name = form.elements.name.value.trim();
  const error = form.querySelector(".error");
  if (!name) {
    error.textContent = "Give it a name.";
    return;
  }
  const dir = form.dataset.dir;
  const kind = form.dataset.kind;
  const problem = await files.create(kind, dir, name);
  if (problem) {
    error.textContent = problem === "already exists" ? `${name} already exists there.`
      : problem === "invalid path" ? "That name is not allowed: no slashes, and not . or .." : problem;
    return;
  }
  form.hidden = true;
  const path = dir ? `${dir}/${name}` : name;
  if (kind === "file") editor.open(path).then(() => editor.focus());
  else files.item(path)?.focus();
});
ui.newItem.querySelector(".cancel").addEventListener("click", () => {
  ui.newItem.hidden = true;
  files.item(files.active)?.focus();
});
ui.newItem.addEventListener("keydown", (event) => {
  if (event.key === "Escape") ui.newItem.querySelector(".cancel").click();
});

function askName(kind) {
  const form = ui.newItem;
  const dir = files.targetDir();
  form.dataset.kind = kind;
  form.dataset.dir = dir;
  form.querySelector(".what").textContent = `New ${kind === "dir" ? "folder" : "file"} in ${dir ? `${dir}/` : "the project"}`;
  form.querySelector(".error").textContent = "";
  form.elements.name.value = "";
  form.elements.name.placeholder = kind === "dir" ? "folder name" : dir.startsWith("scenes") ? "scene2.tvpy" : "name";
  form.hidden = false;
  form.elements.name.focus();
}

// --- runs and preview

function startRun(path, why) {
  if (runs.start(path, ui.debug.checked, why)) editor.markError(null);
}

ui.run.addEventListener("click", () => scene && startRun(scene));
ui.stop.addEventListener("click", () => runs.stop());
runs.addEventListener("change", updateControls);
runs.addEventListener("tick", ({ detail }) => {
  const { run, elapsed } = detail;
  ui.runState.dataset.state = run ? (run.stopAsked ? "stopping" : "running") : "idle";
  ui.runState.textContent = run ? `${run.stopAsked ? "Stopping" : "Running"} · ${elapsed.toFixed(1)} s` : "";
  ui.runState.title = run ? `Run ${run.n}: ${run.path}` : "";
});
runs.addEventListener("tree", ({ detail }) => showAnimation(detail.tree, detail.run));
runs.addEventListener("ended", ({ detail: { run } }) => {
  const place = run.outcome === "failed" && [...run.places].reverse().find((p) => p.path === editor.path);
  if (place) editor.markError(place.line);
  // Only the newest run speaks for the preview; a replaced run's end says nothing about its frames.
  if (run !== runs.latest || run.outcome === "ok") return;
  const reason = { failed: "failed", empty: "produced no animation", stopped: "was stopped", lost: "was lost" }[run.outcome];
  preview.markOlder(run, reason);
});
preview.addEventListener("lost", () => {
  preview.forget("The service has no animation now (it was started again): run the scene again.");
  exports.animationChanged();
});

runs.addEventListener("goto", async ({ detail }) => {
  if (await editor.open(detail.path)) editor.goto(detail.line);
});

// Leaving the page stops its run: the socket closes at once, and the service stops the runs of a closed
// connection. A page kept for the back button connects again when it is shown.
window.addEventListener("pagehide", () => connection.close());
window.addEventListener("pageshow", (event) => {
  if (!event.persisted || !token) return;
  runs.connectionLost();
  connection.start();
});

function updateControls() {
  const online = connection.online;
  ui.run.disabled = !online || !scene;
  ui.run.textContent = runs.active ? "↻ Run again" : "▶ Run";
  ui.stop.disabled = !online || !runs.active || runs.active.stopAsked;
  ui.target.textContent = scene ? baseName(scene) : "no scene chosen";
  ui.target.title = scene ? `Run runs ${scene}` : "Open a .tvpy scene file to run it";
  ui.newFile.disabled = ui.newDir.disabled = !online;
}

// --- keyboard: Ctrl/Cmd-S saves and Ctrl/Cmd-Enter runs anywhere; the preview's keys work wherever
// typing is not going on.

document.addEventListener("keydown", (event) => {
  const mod = event.ctrlKey || event.metaKey;
  // Escape answers the open question or closes what is open, nearest to the focus first.
  if (event.key === "Escape" && !mod && !event.defaultPrevented) {
    const { target } = event;
    if (exports.escape(target) || editor.escape(target) || inspector.escape(target)) event.preventDefault();
    return;
  }
  if (mod && event.key.toLowerCase() === "s") {
    event.preventDefault();
    editor.save();
    return;
  }
  if (mod && event.key === "Enter") {
    event.preventDefault();
    if (!ui.run.disabled) ui.run.click();
    return;
  }
  if (mod || event.altKey || event.defaultPrevented) return;
  const target = event.target;
  const typing = target.closest?.("input:not([type=range]):not([type=checkbox]), textarea, select, .CodeMirror, [role=tree], [role=tab]");
  const pressable = target.closest?.("button, summary") && (event.key === " " || event.key === "Enter");
  if (typing || pressable) return;
  if (preview.key(event)) event.preventDefault();
});

// --- start

if (!token) {
  document.body.dataset.connection = "unauthorized";
  ui.banner.hidden = false;
  ui.bannerText.textContent = "Open the address that `tarnivolk open` printed: it carries the access token.";
} else {
  connection.start();
}
updateControls();
