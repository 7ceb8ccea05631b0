// The service: its HTTP routes and its WebSocket. Every request carries the page's token; every failure to
// reach the service goes through one Connection, so the page shows one banner for both and reconnects.

export const token = new URLSearchParams(location.search).get("token") || "";

export function url(path, params = {}) {
  const query = new URLSearchParams({ token });
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null) query.set(key, String(value));
  }
  return `${path}?${query}`;
}

// status 0: the service did not answer at all.
export class ServiceError extends Error {
  constructor(status, text) {
    super(text || `the service answered ${status}`);
    this.status = status;
  }
}

// The WebSocket in a worker of its own (socket-worker.js): events "open", "messages" (detail: the parsed
// messages, in order) and "close". Closing ends the worker, and with it the socket, at once, also when the
// page is leaving.
class BatchedSocket extends EventTarget {
  constructor(address) {
    super();
    this.open = false;
    this.worker = new Worker(new URL("./socket-worker.js", import.meta.url));
    this.worker.onmessage = ({ data }) => {
      if (data.event === "open") this.open = true;
      if (data.event === "close") this.close();
      this.dispatchEvent(new CustomEvent(data.event, { detail: data.list }));
    };
    this.worker.postMessage({ open: address });
  }

  send(text) {
    if (!this.open) return false;
    this.worker.postMessage({ send: text });
    return true;
  }

  close() {
    this.open = false;
    this.worker.terminate();
  }
}

const RETRY_DELAYS_MS = [250, 500, 1000, 2000, 4000];
// How long after its "config" a connection's greeting may still bring a "tree".
const GREETING_MS = 400;

// States: "connecting", "online", "offline" (waiting to retry), "unauthorized" (the token is not the
// service's: retrying cannot help).
export class Connection extends EventTarget {
  constructor() {
    super();
    this.state = "connecting";
    this.socket = null;
    this.attempt = 0;
    this.retryTimer = null;
    this.everOnline = false;
    this.closed = false;
  }

  start() {
    this.closed = false;
    this.connect();
  }

  setState(state, detail = {}) {
    this.state = state;
    this.dispatchEvent(new CustomEvent("state", { detail: { state, ...detail } }));
  }

  async connect() {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.setState("connecting", { attempt: this.attempt });
    // A plain request first: the WebSocket upgrade cannot tell a wrong token from a stopped service.
    let probe;
    try {
      probe = await fetch(url("/ls"), { cache: "no-store" });
    } catch {
      this.retryLater("The service does not answer.");
      return;
    }
    if (this.closed) return;
    if (probe.status === 401) {
      this.setState("unauthorized");
      return;
    }
    // The probe is a listing: the files show while the socket connects.
    if (probe.ok) {
      probe.json().then((entries) => this.dispatchEvent(new CustomEvent("listing", { detail: entries })), () => {});
    }
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new BatchedSocket(`${scheme}//${location.host}${url("/ws")}`);
    this.socket = socket;
    // Requests wait until the greeting is over: a run's "tree" arriving within it would be taken for the
    // greeting's, and the run would end without its animation.
    socket.held = [];
    socket.addEventListener("open", () => {
      if (this.socket !== socket) return;
      const restored = this.everOnline;
      socket.restored = restored;
      this.everOnline = true;
      this.attempt = 0;
      this.setState("online", { restored });
    });
    // The service greets a connection with "config" and, when it holds an animation already, that
    // animation's "tree" right after it. The greeting event tells which: {tree or null, restored}.
    let greeting = "config";
    let greetTimer = null;
    const greet = (tree) => {
      greeting = "done";
      clearTimeout(greetTimer);
      for (const text of socket.held.splice(0)) socket.send(text);
      socket.held = null;
      this.dispatchEvent(new CustomEvent("greeting", { detail: { tree, restored: socket.restored } }));
    };
    socket.addEventListener("messages", ({ detail: messages }) => {
      for (const message of messages) {
        if (this.socket !== socket) return;
        if (greeting === "tree") {
          if (message.type === "tree") {
            greet(message);
            continue;
          }
          greet(null);
        }
        this.dispatchEvent(new CustomEvent("message", { detail: message }));
        if (greeting === "config" && message.type === "config") {
          greeting = "tree";
          greetTimer = setTimeout(() => this.socket === socket && greeting === "tree" && greet(null), GREETING_MS);
        }
      }
    });
    socket.addEventListener("close", () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.retryLater("The connection to the service was lost.");
    });
  }

  // Leaving the page: the socket closes (the service stops this connection's runs) and stays closed.
  close() {
    this.closed = true;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }

  retryLater(reason) {
    if (this.state === "unauthorized" || this.retryTimer || this.closed) return;
    const delay = RETRY_DELAYS_MS[Math.min(this.attempt, RETRY_DELAYS_MS.length - 1)];
    this.attempt += 1;
    this.setState("offline", { reason, retryAt: Date.now() + delay });
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  retryNow() {
    if (this.state === "offline") this.connect();
  }

  get online() {
    return this.state === "online";
  }

  send(message) {
    const socket = this.socket;
    if (!socket) return false;
    const text = JSON.stringify(message);
    if (socket.held) {
      socket.held.push(text);
      return true;
    }
    return socket.send(text);
  }

  // A request to one of the routes. Resolves to the response whatever its status; a service that does not
  // answer rejects with ServiceError(0) and starts the reconnection (the socket is dropped with it).
  async request(path, { method = "GET", params, body, json, signal, headers = {} } = {}) {
    const init = { method, cache: "no-store", signal, headers: { ...headers } };
    if (json !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(json);
    } else if (body !== undefined) {
      init.headers["Content-Type"] = "text/plain; charset=utf-8";
      init.body = body;
    }
    let response;
    try {
      response = await fetch(url(path, params), init);
    } catch (error) {
      if (error.name === "AbortError") throw error;
      this.lost("A request to the service failed.");
      throw new ServiceError(0, "the service does not answer");
    }
    if (response.status === 401) {
      this.socket?.close();
      this.setState("unauthorized");
      throw new ServiceError(401, "the token is not the service's");
    }
    return response;
  }

  lost(reason) {
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    this.retryLater(reason);
  }
}

// The body of a failed answer, for messages: the service's plain-text reason, or its status.
export async function failureText(response) {
  const text = (await response.text().catch(() => "")).trim();
  return text || `${response.status} ${response.statusText}`.trim();
}
