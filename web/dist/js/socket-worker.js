// The page's WebSocket, run off the page's main thread. A scene may print thousands of lines a second, one
// message each; handled one by one, their sheer number would keep the page from answering its author. Here
// they are parsed as they come and handed to the page in batches, in their order, a few times a frame.

const BATCH_MS = 8;

let socket = null;
let batch = [];
let timer = null;

function flush() {
  clearTimeout(timer);
  timer = null;
  if (batch.length === 0) return;
  postMessage({ event: "messages", list: batch });
  batch = [];
}

onmessage = ({ data }) => {
  if (data.open !== undefined && socket === null) {
    socket = new WebSocket(data.open);
    socket.onopen = () => postMessage({ event: "open" });
    socket.onmessage = (event) => {
      if (typeof event.data !== "string") return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (!message || typeof message.type !== "string") return;
      batch.push(message);
      if (timer === null) timer = setTimeout(flush, BATCH_MS);
    };
    socket.onclose = () => {
      flush();
      postMessage({ event: "close" });
    };
  } else if (data.send !== undefined && socket?.readyState === WebSocket.OPEN) {
    socket.send(data.send);
  }
};
