// The project's files: the tree (folders that open and close, usable from the keyboard), new files and
// folders, and the disk texts the page keeps an eye on for changes made outside it.

import { failureText } from "./api.js";

export const isScene = (path) => /\.tvpy$/.test(path);
export const isSequence = (path) => /\.tvsq$/.test(path);
export const baseName = (path) => path.slice(path.lastIndexOf("/") + 1);
export const dirName = (path) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");

// Whether a path as a run names it (relative to the project, or absolute) is the project's file `path`.
export function sameFile(named, path) {
  const plain = named.replace(/^(\.\/)+/, "");
  return plain === path || plain.endsWith(`/${path}`);
}

function kindOf(entry) {
  if (entry.is_dir) return "dir";
  if (isScene(entry.name)) return "scene";
  if (isSequence(entry.name)) return "sequence";
  if (/\.(py|toml)$/.test(entry.name)) return "config";
  return "file";
}

// The little mark before a name: the kind shows in the shape, not in a colour alone. A scene's mark is a
// letter in a box, never a triangle that a closed folder's could be taken for.
const GLYPHS = { scene: "S", sequence: "≡", config: "⚙", file: "·" };
const KIND_TITLES = {
  scene: "Scene file: Enter or a click opens it, and Run runs it",
  sequence: "Sequence file: the scenes of one export",
  config: "Project file",
};

// A listing goes this many levels down; a folder on the last level comes with no children, whatever it
// holds, and is listed on its own when it is opened.
const LIST_DEPTH = 6;

export class FileTree extends EventTarget {
  constructor({ tree, connection }) {
    super();
    this.tree = tree;
    this.connection = connection;
    this.closed = new Set();  // folders the author closed; new folders show open
    this.selected = null;     // the file open in the editor
    this.active = null;       // the item that takes the keyboard (roving tabindex)
    this.entries = [];
    this.deeper = new Map();  // folder path -> its own listing, for folders below the listing's depth
    this.unlistable = new Map();  // folder path -> why the service did not list it
    this.openedDeep = new Set();  // unlisted folders the author opened
    this.refreshTimer = null;
    this.pending = null;
    connection.addEventListener("listing", (event) => this.show(event.detail));
    tree.addEventListener("keydown", (event) => this.onKey(event));
    tree.addEventListener("click", (event) => {
      const item = event.target.closest("[role=treeitem]");
      if (item) this.activate(item, true);
    });
  }

  childrenOf(path, entry) {
    return this.deeper.get(path) ?? entry.children ?? [];
  }

  // Every file path, in tree order.
  files() {
    const out = [];
    const walk = (entries, prefix) => {
      for (const entry of entries) {
        if (entry.is_dir) walk(this.childrenOf(prefix + entry.name, entry), `${prefix}${entry.name}/`);
        else out.push(prefix + entry.name);
      }
    };
    walk(this.entries, "");
    return out;
  }

  async refresh() {
    // One listing at a time; a change announced meanwhile asks for one more.
    if (this.pending) {
      this.again = true;
      return this.pending;
    }
    this.pending = (async () => {
      try {
        const response = await this.connection.request("/ls");
        if (response.ok) {
          const entries = await response.json();
          for (const path of [...this.deeper.keys()]) await this.listDeeper(path);
          this.show(entries);
        }
      } catch {
        // The connection shows the banner and lists again once it is back.
      } finally {
        this.pending = null;
      }
      if (this.again) {
        this.again = false;
        await this.refresh();
      }
    })();
    return this.pending;
  }

  show(entries) {
    if (!Array.isArray(entries)) return;
    this.entries = entries;
    this.render();
    this.dispatchEvent(new Event("listed"));
  }

  // Outside changes come in bursts (an editor's save is several events): list once per burst.
  scheduleRefresh() {
    clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => this.refresh(), 120);
  }

  // Lists a folder below the listing's depth (GET /ls?dir=); false when the service cannot, with the
  // reason kept for the folder's note.
  async listDeeper(path) {
    try {
      const response = await this.connection.request("/ls", { params: { dir: path } });
      if (!response.ok) {
        this.deeper.delete(path);
        this.unlistable.set(path, await failureText(response));
        return false;
      }
      this.deeper.set(path, await response.json());
      this.unlistable.delete(path);
      return true;
    } catch {
      return false;
    }
  }

  render() {
    const hadFocus = this.tree.contains(document.activeElement);
    const list = document.createDocumentFragment();
    // `depth`: the level within the listing the entries came from.
    const build = (entries, prefix, into, level, depth) => {
      for (const entry of entries) {
        const path = prefix + entry.name;
        const item = document.createElement("li");
        item.setAttribute("role", "treeitem");
        item.setAttribute("aria-level", String(level));
        item.tabIndex = -1;
        item.dataset.path = path;
        item.dataset.kind = kindOf(entry);
        const row = document.createElement("div");
        row.className = "row";
        row.style.paddingLeft = `${(level - 1) * 0.9 + 0.3}rem`;
        const mark = document.createElement("span");
        mark.className = "glyph";
        mark.setAttribute("aria-hidden", "true");
        const name = document.createElement("span");
        name.className = "name";
        name.textContent = entry.name;
        row.append(mark, name);
        item.append(row);
        if (entry.is_dir) {
          const loaded = this.deeper.has(path);
          const unlisted = !loaded && depth === LIST_DEPTH && (entry.children || []).length === 0;
          const open = unlisted ? this.openedDeep.has(path) : !this.closed.has(path);
          item.setAttribute("aria-expanded", String(open));
          if (unlisted) item.dataset.unlisted = "yes";
          mark.textContent = open ? "▾" : "▸";
          const group = document.createElement("ul");
          group.setAttribute("role", "group");
          group.hidden = !open;
          if (unlisted && this.unlistable.has(path)) {
            const note = document.createElement("li");
            note.className = "empty";
            note.textContent = `Not listed: ${this.unlistable.get(path)}.`;
            group.append(note);
          }
          build(this.childrenOf(path, entry), `${path}/`, group, level + 1, loaded ? 1 : depth + 1);
          item.append(group);
        } else {
          mark.textContent = GLYPHS[item.dataset.kind];
          mark.classList.add(item.dataset.kind);
          if (KIND_TITLES[item.dataset.kind]) row.title = KIND_TITLES[item.dataset.kind];
          item.setAttribute("aria-selected", String(path === this.selected));
        }
        into.append(item);
      }
    };
    build(this.entries, "", list, 1, 1);
    this.tree.replaceChildren(list);
    if (this.entries.length === 0) {
      const empty = document.createElement("li");
      empty.className = "empty";
      empty.textContent = "The project has no files.";
      this.tree.append(empty);
    }
    const keep = this.item(this.active) || this.item(this.selected) || this.visibleItems()[0];
    if (keep) this.setActive(keep, hadFocus);
  }

  item(path) {
    if (path === null || path === undefined) return null;
    return [...this.tree.querySelectorAll("[role=treeitem]")].find((item) => item.dataset.path === path) || null;
  }

  visibleItems() {
    return [...this.tree.querySelectorAll("[role=treeitem]")].filter((item) => !item.closest("ul[hidden]"));
  }

  setActive(item, focus) {
    for (const other of this.tree.querySelectorAll("[role=treeitem]")) other.tabIndex = -1;
    item.tabIndex = 0;
    this.active = item.dataset.path;
    if (focus) item.focus();
  }

  select(path) {
    this.selected = path;
    for (const item of this.tree.querySelectorAll("[role=treeitem]:not([aria-expanded])")) {
      item.setAttribute("aria-selected", String(item.dataset.path === path));
    }
    // Show the file: open the folders above it.
    let changed = false;
    for (let dir = dirName(path || ""); dir; dir = dirName(dir)) {
      if (this.closed.delete(dir)) changed = true;
    }
    if (changed) this.render();
    const item = this.item(path);
    if (item) this.setActive(item, false);
  }

  toggle(item, open = item.getAttribute("aria-expanded") !== "true") {
    const path = item.dataset.path;
    if (item.dataset.unlisted === "yes") {
      if (open) this.openedDeep.add(path);
      else this.openedDeep.delete(path);
      if (open) {
        this.listDeeper(path).then(() => this.render());
        return;
      }
    }
    if (open) this.closed.delete(path);
    else this.closed.add(path);
    item.setAttribute("aria-expanded", String(open));
    item.querySelector(".glyph").textContent = open ? "▾" : "▸";
    item.querySelector("ul[role=group]").hidden = !open;
  }

  activate(item, focus) {
    this.setActive(item, focus);
    if (item.hasAttribute("aria-expanded")) this.toggle(item);
    else this.dispatchEvent(new CustomEvent("open", { detail: { path: item.dataset.path } }));
  }

  // Shows a path in the tree: lists the project again when it is not there yet, opens the folders above it
  // and gives it the keyboard.
  async reveal(path) {
    if (!this.item(path)) await this.refresh();
    let changed = false;
    for (let dir = dirName(path); dir; dir = dirName(dir)) {
      if (this.closed.delete(dir)) changed = true;
    }
    if (changed) this.render();
    const item = this.item(path);
    if (!item) return false;
    this.setActive(item, true);
    item.scrollIntoView({ block: "nearest" });
    return true;
  }

  // The folder new items go into: the active folder, or the active file's folder.
  targetDir() {
    const item = this.item(this.active);
    if (!item) return "";
    return item.hasAttribute("aria-expanded") ? item.dataset.path : dirName(item.dataset.path);
  }

  onKey(event) {
    const item = event.target.closest("[role=treeitem]");
    if (!item || event.altKey || event.ctrlKey || event.metaKey) return;
    const items = this.visibleItems();
    const at = items.indexOf(item);
    const isDir = item.hasAttribute("aria-expanded");
    const open = item.getAttribute("aria-expanded") === "true";
    const move = (to) => to && this.setActive(to, true);
    switch (event.key) {
      case "ArrowDown": move(items[at + 1]); break;
      case "ArrowUp": move(items[at - 1]); break;
      case "Home": move(items[0]); break;
      case "End": move(items[items.length - 1]); break;
      case "ArrowRight":
        if (isDir && !open) this.toggle(item, true);
        else if (isDir) move(items[at + 1]);
        break;
      case "ArrowLeft":
        if (isDir && open) this.toggle(item, false);
        else move(item.parentElement.closest("[role=treeitem]"));
        break;
      case "Enter":
      case " ":
        this.activate(item, true);
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  }

  // POST /new-file or /new-dir; resolves to null on success, else the reason.
  async create(kind, dir, name) {
    let response;
    try {
      response = await this.connection.request(kind === "dir" ? "/new-dir" : "/new-file", {
        method: "POST", json: { dir, name },
      });
    } catch (error) {
      return error.message;
    }
    if (!response.ok) return failureText(response);
    const path = dir ? `${dir}/${name}` : name;
    if (kind === "dir") this.closed.delete(path);
    this.active = path;
    await this.refresh();
    return null;
  }
}

// The version of the file a response of GET or PUT /file names: its entity tag, the service's digest of the
// bytes on disk, so two versions are compared without keeping both texts and a save can name the one it
// replaces (If-Match).
export function versionOf(response) {
  return response.headers.get("ETag");
}

// The service ignores the changes of a file it saved itself for this long, so the page looks again after it.
const OWN_WRITE_QUIET_MS = 2000;
const LOOK_AGAIN_MS = OWN_WRITE_QUIET_MS + 500;

// Versions of files as the page last read or wrote them. An announced change is read back (once per burst
// of events) and reported only when the text really differs, so the page's own saves and repeated events
// of one outside save cause nothing. The page's tabs tell each other of their saves, which the service
// does not announce; and after its own save the page looks at the file again once the service listens
// to its changes again, so a change made just after the save is seen too.
//
// A read can be overtaken by the page's own save: its answer then carries the text the save replaced. So
// a read that was under way when a save began, or that names a version the page itself wrote or replaced,
// says nothing; only a version newer than all of those is a change on disk.
export class DiskTexts extends EventTarget {
  constructor(connection) {
    super();
    this.connection = connection;
    this.files = new Map();   // path -> {version, own: versions written or replaced, saves, saving}
    this.timers = new Map();
    this.channel = typeof BroadcastChannel === "function" ? new BroadcastChannel("tarnivolk-saves") : null;
    this.channel?.addEventListener("message", ({ data }) => {
      if (data && typeof data.path === "string") this.announced(data.path);
    });
  }

  has(path) {
    return this.files.has(path);
  }

  paths() {
    return [...this.files.keys()];
  }

  remember(path, version) {
    this.files.set(path, { version, own: new Set(), saves: 0, saving: 0 });
  }

  forget(path) {
    this.files.delete(path);
  }

  // The version a read outside `check` found on disk (the one a refused save was shown).
  seen(path, version) {
    const file = this.files.get(path);
    if (file && !file.own.has(version)) file.version = version;
  }

  // A save of the file begins: reads under way from now on may answer with the text it replaces. Returns
  // the function that ends it: with the written version (and the one it replaced) when it was written.
  saving(path) {
    if (!this.files.has(path)) this.remember(path, null);
    const file = this.files.get(path);
    file.saves += 1;
    file.saving += 1;
    return (version, replaced) => {
      file.saving -= 1;
      file.saves += 1;
      if (version === undefined || this.files.get(path) !== file) return;
      if (replaced) file.own.add(replaced);
      if (file.version) file.own.add(file.version);
      file.version = version;
      this.channel?.postMessage({ path });
      setTimeout(() => this.announced(path), LOOK_AGAIN_MS);
    };
  }

  announced(path) {
    if (!this.files.has(path)) return;
    clearTimeout(this.timers.get(path));
    this.timers.set(path, setTimeout(() => this.check(path), 150));
  }

  async check(path) {
    this.timers.delete(path);
    const file = this.files.get(path);
    if (!file) return;
    const saves = file.saves;
    let response;
    try {
      response = await this.connection.request("/file", { params: { path } });
    } catch {
      return;
    }
    if (!response.ok) return;
    const version = versionOf(response);
    const text = await response.text();
    // A save began meanwhile (its own look follows it), or the file is no longer watched.
    if (this.files.get(path) !== file || file.saves !== saves || file.saving > 0) return;
    if (version === file.version || file.own.has(version)) return;
    file.version = version;
    this.dispatchEvent(new CustomEvent("changed", { detail: { path, text, version } }));
  }
}
