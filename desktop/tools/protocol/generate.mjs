// Writes the media server's signalling messages as a .proto file from the runtime descriptors of
// the published protocol package (its generated JavaScript names every message, field number, type,
// oneof and enum value). Only the messages reachable from the signalling envelopes and the data
// packet are written; the desktop build compiles the result with protoc.
//
//   npm ci && node generate.mjs ../../room/proto      # writes ../../room/proto/signal.proto

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { proto3, ScalarType } from "@bufbuild/protobuf";
import * as protocol from "@livekit/protocol";

const ROOTS = ["SignalRequest", "SignalResponse", "DataPacket"];
const PACKAGE = "livekit";
const WELL_KNOWN = { "google.protobuf.Timestamp": "google/protobuf/timestamp.proto" };

const scalarName = {
  [ScalarType.DOUBLE]: "double", [ScalarType.FLOAT]: "float", [ScalarType.INT64]: "int64",
  [ScalarType.UINT64]: "uint64", [ScalarType.INT32]: "int32", [ScalarType.FIXED64]: "fixed64",
  [ScalarType.FIXED32]: "fixed32", [ScalarType.BOOL]: "bool", [ScalarType.STRING]: "string",
  [ScalarType.BYTES]: "bytes", [ScalarType.UINT32]: "uint32", [ScalarType.SFIXED32]: "sfixed32",
  [ScalarType.SFIXED64]: "sfixed64", [ScalarType.SINT32]: "sint32", [ScalarType.SINT64]: "sint64",
};
const packable = (t) => t !== ScalarType.STRING && t !== ScalarType.BYTES;

function enumTypeOf(value) {
  try {
    return proto3.getEnumType(value);
  } catch {
    return undefined;
  }
}

// Every message and enum the roots reach, by full name, with the messages that nest them.
function collect() {
  const exported = new Map(Object.values(protocol).filter((v) => v?.typeName && v.fields).map((v) => [v.typeName, v]));
  const messages = new Map();
  const enums = new Map();
  const pending = ROOTS.map((name) => {
    const type = protocol[name];
    if (!type?.typeName) throw new Error(`the protocol package has no message ${name}`);
    return type;
  });
  const visit = (type) => {
    if (messages.has(type.typeName) || WELL_KNOWN[type.typeName]) return;
    if (type.runtime.syntax !== "proto3") throw new Error(`${type.typeName} is not proto3`);
    messages.set(type.typeName, type);
    for (const field of type.fields.list()) {
      const value = field.kind === "map" ? field.V : field;
      if (value.kind === "message") pending.push(value.T);
      if (value.kind === "enum") enums.set(value.T.typeName, value.T);
    }
  };
  while (pending.length) {
    while (pending.length) visit(pending.pop());
    for (const name of [...messages.keys(), ...enums.keys()]) {
      for (let parent = parentOf(name); parent !== PACKAGE; parent = parentOf(parent)) {
        if (!exported.has(parent)) throw new Error(`${name} is nested in ${parent}, which the package does not export`);
        if (!messages.has(parent)) pending.push(exported.get(parent));
      }
    }
  }
  return { messages, enums };
}

const parentOf = (name) => name.slice(0, name.lastIndexOf("."));
const shortName = (name) => name.slice(name.lastIndexOf(".") + 1);
const typeRef = (name) => (WELL_KNOWN[name] ? name : name.startsWith(PACKAGE + ".") ? "." + name : name);

function fieldType(field) {
  if (field.kind === "scalar") return scalarName[field.T];
  if (field.kind === "enum" || field.kind === "message") return typeRef(field.T.typeName);
  if (field.kind === "map") {
    const value = field.V.kind === "scalar" ? scalarName[field.V.T] : typeRef(field.V.T.typeName);
    return `map<${scalarName[field.K]}, ${value}>`;
  }
  throw new Error(`unknown field kind ${field.kind}`);
}

function fieldLine(field) {
  let label = "";
  if (field.repeated) label = "repeated ";
  else if (field.opt) label = "optional ";
  const options = [];
  if (field.repeated && field.kind !== "message" && packable(field.T) && !field.packed) options.push("packed = false");
  const suffix = options.length ? ` [${options.join(", ")}]` : "";
  return `${label}${fieldType(field)} ${field.name} = ${field.no}${suffix};`;
}

function writeEnum(out, type, indent) {
  out.push(`${indent}enum ${shortName(type.typeName)} {`);
  for (const value of type.values) out.push(`${indent}  ${value.name} = ${value.no};`);
  out.push(`${indent}}`);
}

function writeMessage(out, type, children, indent) {
  out.push(`${indent}message ${shortName(type.typeName)} {`);
  const inner = indent + "  ";
  for (const child of children.get(type.typeName) ?? []) {
    if (child.fields) writeMessage(out, child, children, inner);
    else writeEnum(out, child, inner);
  }
  const oneofs = new Map();
  for (const field of type.fields.list()) {
    if (field.oneof) {
      if (!oneofs.has(field.oneof.name)) {
        oneofs.set(field.oneof.name, []);
        out.push({ oneof: field.oneof.name });  // placeholder where the group first appears
      }
      oneofs.get(field.oneof.name).push(field);
    } else {
      out.push(`${inner}${fieldLine(field)}`);
    }
  }
  for (let i = 0; i < out.length; i++) {
    const slot = out[i];
    if (typeof slot === "object" && oneofs.has(slot.oneof)) {
      const lines = [`${inner}oneof ${slot.oneof} {`];
      for (const field of oneofs.get(slot.oneof)) lines.push(`${inner}  ${fieldLine(field)}`);
      lines.push(`${inner}}`);
      out.splice(i, 1, ...lines);
      i += lines.length - 1;
    }
  }
  out.push(`${indent}}`);
}

function render({ messages, enums }, version) {
  const children = new Map();
  const top = [];
  const sorted = (map) => [...map.values()].sort((a, b) => a.typeName.localeCompare(b.typeName));
  for (const type of [...sorted(enums), ...sorted(messages)]) {
    const parent = parentOf(type.typeName);
    if (parent === PACKAGE) top.push(type);
    else children.set(parent, [...(children.get(parent) ?? []), type]);
  }
  const imports = new Set();
  for (const type of messages.values()) {
    for (const field of type.fields.list()) {
      const value = field.kind === "map" ? field.V : field;
      if (value.kind === "message" && WELL_KNOWN[value.T.typeName]) imports.add(WELL_KNOWN[value.T.typeName]);
    }
  }
  const out = [
    `// Generated by desktop/tools/protocol/generate.mjs from @livekit/protocol ${version}. Do not edit.`,
    `syntax = "proto3";`,
    ``,
    `package ${PACKAGE};`,
    ``,
    `option optimize_for = LITE_RUNTIME;`,
    ``,
    ...[...imports].sort().map((file) => `import "${file}";`),
    ``,
  ];
  for (const type of top) {
    if (type.fields) writeMessage(out, type, children, "");
    else writeEnum(out, type, "");
    out.push("");
  }
  return out.join("\n");
}

const target = process.argv[2];
if (!target) {
  console.error("usage: node generate.mjs <output folder>");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const { version } = JSON.parse(readFileSync(join(here, "node_modules/@livekit/protocol/package.json"), "utf8"));
mkdirSync(target, { recursive: true });
const found = collect();
writeFileSync(join(target, "signal.proto"), render(found, version));
console.log(`signal.proto: ${found.messages.size} messages, ${found.enums.size} enums from @livekit/protocol ${version}`);
