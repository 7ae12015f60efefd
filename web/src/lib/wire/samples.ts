// Small sample records for tests.
import type { User } from './generated';

export const sampleUser: User = {
  id: 'u1',
  username: 'ada',
  display_name: 'Ada',
  avatar: null,
  header: null,
  status_text: null,
  email: 'ada@example.com',
  email_verified: true,
  created_at: '2024-01-01T00:00:00Z'
};
