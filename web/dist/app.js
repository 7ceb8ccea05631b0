// The browser side of `tarnivolk open`: lists the project's files, runs a scene file over the
// WebSocket, shows its output and the frames of the animation it produced.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);
const ui = {
  status: $("status"), files: $("files"), scene: $("scene"), run: $("run-button"), stop: $("stop-button"),
  frame: $("frame"), slider: $("slider"), frameLabel: $("frame-label"), output: $("output"),
};
let chosen = null;      // project-relative path of the chosen scene file
let socket = null;
let running = false;

// Every API address carries the token as its query; extra parameters follow it.
function api(path, params = {}) {
  const query = new URLSearchParams({ token, ...params });
  return `${path}?${query}`;
}

function setState(state, text) {
  document.body.dataset.state = state;
  ui.status.textContent = text;
}

function appendLine(text, kind) {
  const line = document.createElement("div");
  if (kind) line.className = kind;
  line.textContent = text;
  ui.output.append(line);
  ui.output.scrollTop = ui.output.scrollHeight;
}

// entries: [{name, is_dir, children?}], directories carrying `children`.
function renderEntries(entries, prefix, into) {
  for (const entry of entries) {
    const item = document.createElement("li");
    const path = prefix + entry.name;
    if (entry.is_dir) {
      item.className = "dir";
      const label = document.createElement("span");
      label.textContent = entry.name + "/";
      const list = document.createElement("ul");
      renderEntries(entry.children || [], path + "/", list);
      item.append(label, list);
    } else {
      item.className = "file";
      item.textContent = entry.name;
      item.dataset.path = path;
      item.addEventListener("click", () => choose(path, item));
    }
    into.append(item);
  }
}

function countFiles(entries) {
  return entries.reduce((n, e) => n + (e.is_dir ? countFiles(e.children || []) : 1), 0);
}

function showNoFiles(text) {
  ui.files.replaceChildren();
  const item = document.createElement("li");
  item.className = "empty";
  item.textContent = text;
  ui.files.append(item);
}

async function loadFiles() {
  let response;
  try {
    response = await fetch(api("/ls"));
  } catch (error) {
    setState("offline", "The service cannot be reached.");
    return false;
  }
  if (response.status === 401) {
    setState("unauthorized", "The token in this address is not the service's: open the address that `tarnivolk open` printed.");
    return false;
  }
  if (!response.ok) {
    // A service without the file list still serves everything else.
    document.body.dataset.files = "0";
    showNoFiles("no files");
    return true;
  }
  const entries = await response.json();
  ui.files.replaceChildren();
  document.body.dataset.files = String(countFiles(entries));
  if (entries.length === 0) showNoFiles("no files");
  else renderEntries(entries, "", ui.files);
  return true;
}

function choose(path, item) {
  chosen = path;
  for (const other of ui.files.querySelectorAll(".chosen")) other.classList.remove("chosen");
  item.classList.add("chosen");
  ui.scene.textContent = path;
  ui.run.disabled = !socket || socket.readyState !== WebSocket.OPEN;
}

function showFrame(n) {
  ui.frame.hidden = false;
  ui.frame.src = api(`/frame/${n}`);
  ui.frameLabel.textContent = `frame ${n} of ${Number(ui.slider.max) + 1}`;
}

function onMessage(message) {
  switch (message.type) {
    case "config":
      ui.status.textContent = `Connected · ${message.fps} frames per second`;
      break;
    case "output":
      appendLine(message.text);
      break;
    case "error":
      appendLine(message.text, "error");
      break;
    case "tree":
      ui.slider.max = String(Math.max(0, message.frame_count - 1));
      ui.slider.value = String(Math.min(Number(ui.slider.value), Number(ui.slider.max)));
      ui.slider.disabled = false;
      showFrame(Number(ui.slider.value));
      break;
    case "done":
      running = false;
      ui.stop.disabled = true;
      appendLine(message.exit_code === null ? "— stopped" : `— exit code ${message.exit_code}`);
      break;
    case "file_changed":
      loadFiles();
      if (message.path === chosen && !ui.slider.disabled) showFrame(Number(ui.slider.value));
      break;
  }
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  socket = new WebSocket(`${scheme}//${location.host}${api("/ws")}`);
  socket.addEventListener("open", () => { ui.run.disabled = chosen === null; });
  socket.addEventListener("message", (event) => {
    try { onMessage(JSON.parse(event.data)); } catch (error) { /* not one of ours */ }
  });
  socket.addEventListener("close", () => {
    ui.run.disabled = true;
    ui.stop.disabled = true;
    document.body.dataset.live = "no";
  });
}

ui.run.addEventListener("click", () => {
  if (!chosen || !socket || socket.readyState !== WebSocket.OPEN) return;
  ui.output.replaceChildren();
  running = true;
  ui.stop.disabled = false;
  socket.send(JSON.stringify({ type: "run", path: chosen, debug: false }));
});
ui.stop.addEventListener("click", () => {
  if (running && socket) socket.send(JSON.stringify({ type: "terminate" }));
});
ui.slider.addEventListener("input", () => showFrame(Number(ui.slider.value)));

async function start() {
  if (!token) {
    setState("no-token", "Open the address that `tarnivolk open` printed: it carries the access token.");
    return;
  }
  if (!(await loadFiles())) return;
  setState("ready", "Connected to the project.");
  connect();
}

start();
