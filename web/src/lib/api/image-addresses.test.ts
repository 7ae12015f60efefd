import { describe, expect, it } from 'vitest';
import { API_ORIGIN } from '$lib/config';
import { parseWithImages } from './image-addresses';

describe('image addresses of the chat server', () => {
  it('are resolved in every image field of a record, however deep, and nowhere else', () => {
    const text = JSON.stringify({
      user: { avatar: '/api/v1/images/avatars/u_1.jpg', header: '/api/v1/images/headers/u_1.jpg' },
      servers: [{ icon: '/api/v1/images/icons/s_1.jpg' }],
      messages: [{ author_avatar: '/api/v1/images/avatars/u_1.jpg', content: '/api/v1/images/avatars/u_1.jpg' }],
      outside: { avatar: 'https://cdn.example/a.png', icon: null, header: 'data:image/png;base64,AA==' }
    });
    expect(parseWithImages(text)).toEqual({
      user: { avatar: `${API_ORIGIN}/api/v1/images/avatars/u_1.jpg`, header: `${API_ORIGIN}/api/v1/images/headers/u_1.jpg` },
      servers: [{ icon: `${API_ORIGIN}/api/v1/images/icons/s_1.jpg` }],
      messages: [{ author_avatar: `${API_ORIGIN}/api/v1/images/avatars/u_1.jpg`, content: '/api/v1/images/avatars/u_1.jpg' }],
      outside: { avatar: 'https://cdn.example/a.png', icon: null, header: 'data:image/png;base64,AA==' }
    });
  });
});
