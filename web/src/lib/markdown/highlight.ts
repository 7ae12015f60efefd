// Code highlighting for fenced blocks: the highlighter's core with the grammars messages use.
//
// Usage:
//   highlightCode('let a = 1;', 'js')   // HTML of escaped code with "hljs-*" spans
//   highlightCode(code, 'klingon')      // unknown language: detected among the grammars below
//   highlightCode(code, null)           // no language: escaped only

import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import cpp from 'highlight.js/lib/languages/cpp';
import csharp from 'highlight.js/lib/languages/csharp';
import css from 'highlight.js/lib/languages/css';
import go from 'highlight.js/lib/languages/go';
import java from 'highlight.js/lib/languages/java';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import markdown from 'highlight.js/lib/languages/markdown';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';
import { escapeHtml } from './escape';

const grammars = { bash, cpp, csharp, css, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml };
for (const [name, grammar] of Object.entries(grammars)) hljs.registerLanguage(name, grammar);
// Names people type that the grammars do not already answer to.
hljs.registerAliases(['sh', 'shell'], { languageName: 'bash' });
hljs.registerAliases(['c'], { languageName: 'cpp' });
hljs.registerAliases(['cs'], { languageName: 'csharp' });
hljs.registerAliases(['html'], { languageName: 'xml' });
hljs.registerAliases(['md'], { languageName: 'markdown' });

export function highlightCode(code: string, language: string | null): string {
  if (!language) return escapeHtml(code);
  try {
    if (hljs.getLanguage(language)) return hljs.highlight(code, { language, ignoreIllegals: true }).value;
    return hljs.highlightAuto(code).value;
  } catch {
    return escapeHtml(code);
  }
}
