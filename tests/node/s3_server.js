'use strict';

// A real S3-compatible server on loopback for the storage tests.
//   node s3_server.js <data-dir> <request-log> <bucket>
// Prints "PORT <n>" once it listens. Every request is appended to the log as one JSON line with the
// headers that tell public objects from private ones.
//
// Like the real service, a GET or HEAD that names server-side encryption is refused with 400
// InvalidArgument: the header belongs to writes only.

const crypto = require('crypto');
const fs = require('fs');

// The server seals listing continuation tokens with single DES, which OpenSSL 3 leaves out unless
// its legacy module is loaded: the same keys and vectors, doubled, serve AES instead. The tokens
// stay opaque to clients, as they are with the real service.
for (const name of ['createCipheriv', 'createDecipheriv']) {
  const original = crypto[name];
  crypto[name] = (algorithm, key, iv, ...rest) => algorithm === 'des'
    ? original('aes-128-cbc', Buffer.concat([key, key]), Buffer.concat([iv, iv]), ...rest)
    : original(algorithm, key, iv, ...rest);
}

const S3rver = require('s3rver');

const [directory, logPath, bucket] = process.argv.slice(2);
if (!directory || !logPath || !bucket) {
  console.error('usage: node s3_server.js <data-dir> <request-log> <bucket>');
  process.exit(2);
}

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  configureBuckets: [{ name: bucket }],
});

server.middleware.unshift(async (ctx, next) => {
  const record = {
    method: ctx.method,
    path: ctx.path,
    query: ctx.querystring || null,
    acl: ctx.get('x-amz-acl') || null,
    sse: ctx.get('x-amz-server-side-encryption') || null,
    content_type: ctx.get('content-type') || null,
    content_sha256: ctx.get('x-amz-content-sha256') || null,
    authorization: (ctx.get('authorization') || '').split(' ')[0] || null,
  };
  if ((ctx.method === 'GET' || ctx.method === 'HEAD') && record.sse) {
    ctx.status = 400;
    ctx.type = 'application/xml';
    ctx.body = '<?xml version="1.0" encoding="UTF-8"?><Error><Code>InvalidArgument</Code>' +
      '<Message>The encryption method specified is not supported</Message></Error>';
  } else {
    await next();
  }
  record.status = ctx.status;
  fs.appendFileSync(logPath, JSON.stringify(record) + '\n');
});

server.run().then(({ port }) => {
  process.stdout.write(`PORT ${port}\n`);
}, (error) => {
  console.error(error);
  process.exit(1);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => server.close().finally(() => process.exit(0)));
}
