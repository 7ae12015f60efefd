// Opens sealed H.264 frames with the browser client's own frame decryption: the web client's
// media-server client library, its key provider for a shared key and its encryption worker, run
// here in a worker-like global scope with Node's web streams and WebCrypto.
//
//   node browser_open.mjs <web client folder> <frames.json>
//
// frames.json: {"key": "...", "frames": ["<hex>", ...]}. Prints one JSON line per frame that came
// through the decryption: {"index": n, "data": "<hex>"}; frames the worker drops print nothing.

import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";

const [webDir, input] = process.argv.slice(2);
const { key, frames } = JSON.parse(readFileSync(input, "utf8"));
const require = createRequire(join(webDir, "package.json"));
const dist = dirname(require.resolve("livekit-client"));
const clientEntry = join(dist, "livekit-client.esm.mjs");
const workerEntry = join(dist, "livekit-client.e2ee.worker.mjs");

// What a dedicated worker's global scope offers the worker script.
const fromWorker = [];
globalThis.onmessage = null;
globalThis.postMessage = (message) => fromWorker.push(message);
globalThis.self = globalThis;
class RTCEncodedVideoFrame {
  constructor(data, index) {
    this.data = data;
    this.timestamp = index * 3000;
    this.type = index === 0 ? "key" : "delta";
    this.index = index;
  }
  getMetadata() {
    return { synchronizationSource: 1234, payloadType: 96, frameId: this.index };
  }
}
class RTCEncodedAudioFrame {}
globalThis.RTCEncodedVideoFrame = RTCEncodedVideoFrame;
globalThis.RTCEncodedAudioFrame = RTCEncodedAudioFrame;

const client = await import(pathToFileURL(clientEntry).href);
await import(pathToFileURL(workerEntry).href);
const send = (kind, data) => globalThis.onmessage({ data: { kind, data } });
const settle = () => new Promise((resolve) => setTimeout(resolve, 50));

const keys = new client.ExternalE2EEKeyProvider();
const keyInfo = new Promise((resolve) => keys.on("setKey", resolve));
send("init", { keyProviderOptions: keys.getOptions(), loglevel: "silent" });
await keys.setKey(key);
const info = await keyInfo;
send("setKey", { participantIdentity: info.participantIdentity, isPublisher: false, key: info.key, keyIndex: info.keyIndex });
send("enable", { enabled: true, participantIdentity: "sharer" });
await settle();

const opened = [];
const readable = new ReadableStream({
  start(controller) {
    frames.forEach((hex, index) => controller.enqueue(new RTCEncodedVideoFrame(new Uint8Array(Buffer.from(hex, "hex")).buffer, index)));
    controller.close();
  },
});
const done = new Promise((resolve) => {
  const writable = new WritableStream({
    write(frame) {
      opened.push({ index: frame.index, data: Buffer.from(frame.data).toString("hex") });
    },
    close: resolve,
    abort: resolve,
  });
  send("decode", { participantIdentity: "sharer", trackId: "TR_screen", readableStream: readable, writableStream: writable, codec: "h264" });
});
await Promise.race([done, new Promise((resolve) => setTimeout(resolve, 10_000))]);
for (const frame of opened) console.log(JSON.stringify(frame));
const errors = fromWorker.filter((m) => m.kind === "error");
if (errors.length) console.error(errors.map((m) => String(m.data.error)).join("\n"));
process.exit(0);
