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

const RETRY_DELAYS_MS = [250, 500, 1000, 2000, 4000];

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
  }

  start() {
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
    if (probe.status === 401) {
      this.setState("unauthorized");
      return;
    }
    // The probe is a listing: the files show while the socket connects.
    if (probe.ok) {
      probe.json().then((entries) => this.dispatchEvent(new CustomEvent("listing", { detail: entries })), () => {});
    }
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(`${scheme}//${location.host}${url("/ws")}`);
    this.socket = socket;
    socket.addEventListener("open", () => {
      if (this.socket !== socket) return;
      const restored = this.everOnline;
      this.everOnline = true;
      this.attempt = 0;
      this.setState("online", { restored });
    });
    socket.addEventListener("message", (event) => {
      if (this.socket !== socket || typeof event.data !== "string") return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message && typeof message.type === "string") {
        this.dispatchEvent(new CustomEvent("message", { detail: message }));
      }
    });
    socket.addEventListener("close", () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.retryLater("The connection to the service was lost.");
    });
  }

  retryLater(reason) {
    if (this.state === "unauthorized" || this.retryTimer) return;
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
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify(message));
    return true;
  }

  // A request to one of the routes. Resolves to the response whatever its status; a service that does not
  // answer rejects with ServiceError(0) and starts the reconnection (the socket is dropped with it).
  async request(path, { method = "GET", params, body, json, signal } = {}) {
    const init = { method, cache: "no-store", signal };
    if (json !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(json);
    } else if (body !== undefined) {
      init.headers = { "Content-Type": "text/plain; charset=utf-8" };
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
