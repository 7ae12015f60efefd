'use strict';

// A real S3-compatible server on loopback for the storage tests.
//   node s3_server.js <data-dir> <request-log> <bucket>
// Prints "PORT <n>" once it listens. Every request is appended to the log as one JSON line with the
// headers that tell public objects from private ones.

const fs = require('fs');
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
    acl: ctx.get('x-amz-acl') || null,
    sse: ctx.get('x-amz-server-side-encryption') || null,
    content_type: ctx.get('content-type') || null,
    content_sha256: ctx.get('x-amz-content-sha256') || null,
    authorization: (ctx.get('authorization') || '').split(' ')[0] || null,
  };
  await next();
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
