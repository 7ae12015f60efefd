-- Messages 1..@SIZE@ of the channel @CHANNEL@ (its channels row is the caller's), written by ten
-- authors in turn, with detail rows in proportion to them, so that every table the history page
-- reads beside the messages grows with the history: every fifth message replies to the one before
-- it, every tenth has a reaction of @VIEWER@'s, every twentieth an attachment, every hundredth a pin
-- and every thousandth a poll with two votes. Used by bench_messaging (in process) and
-- bench/messaging/run.sh (through HTTP), which replace @CHANNEL@, @SIZE@ and @VIEWER@.
INSERT OR IGNORE INTO users (id, username, password_hash, display_name, created_at)
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
SELECT 'bench-author-' || i, 'bench_author_' || i, 'x', 'Author ' || i, '2024-01-01T00:00:00+00:00' FROM n;

INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at, reply_to_id)
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < @SIZE@)
SELECT '@CHANNEL@-' || i, '@CHANNEL@', 'bench-author-' || (i % 10), 'message number ' || i, '', i,
       '2024-01-01T00:00:00+00:00', CASE WHEN i % 5 = 0 THEN '@CHANNEL@-' || (i - 1) END
FROM n;

INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at)
SELECT 'r-' || id, id, channel_id, '@VIEWER@', 'x', created_at FROM messages
WHERE channel_id = '@CHANNEL@' AND sequence % 10 = 0;

INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size, width, height,
                         created_at)
SELECT 'a-' || id, id, channel_id, author_id, 'picture-' || sequence || '.png', 'image/png', 2048, 64, 48, created_at
FROM messages WHERE channel_id = '@CHANNEL@' AND sequence % 20 = 0;

INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at)
SELECT channel_id, id, '@VIEWER@', created_at FROM messages WHERE channel_id = '@CHANNEL@' AND sequence % 100 = 0;

INSERT INTO polls (message_id, channel_id, question, options, allow_multiple, created_at)
SELECT id, channel_id, 'Which one?', '[{"id":"o1","text":"One"},{"id":"o2","text":"Two"}]', 0, created_at
FROM messages WHERE channel_id = '@CHANNEL@' AND sequence % 1000 = 0;

INSERT INTO poll_votes (id, message_id, option_id, user_id, created_at)
SELECT 'v-' || message_id || '-' || voter.id, message_id, voter.option_id, voter.id, created_at
FROM polls CROSS JOIN (SELECT '@VIEWER@' AS id, 'o1' AS option_id UNION ALL SELECT 'bench-author-1', 'o2') voter
WHERE channel_id = '@CHANNEL@';
