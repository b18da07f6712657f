// Shared page helpers. Text from replies only ever reaches the page through
// el() (text nodes and properties), never as markup.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (k === 'style') node.style.cssText = v;
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else node[k] = v;
    }
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : String(c));
  }
  return node;
}

// The "key" parameter of the page's address, percent-decoded. A "+" stays a
// plus sign: the pages write a space as %20, and a key may hold a "+".
function key_from_url() {
  for (const part of location.search.slice(1).split('&')) {
    if (!part.startsWith('key=')) continue;
    const raw = part.slice(4);
    try {
      return decodeURIComponent(raw);
    } catch (e) {
      return raw;  // a "%" that starts no escape was typed as it is
    }
  }
  return '';
}

// A header value travels as one byte per character; the server compares the
// key's UTF-8 bytes, so a non-ASCII key goes as those.
function utf8_bytes(text) {
  return String.fromCharCode(...new TextEncoder().encode(text));
}

function auth_headers(key, json) {
  const h = {};
  if (json) h['Content-Type'] = 'application/json';
  if (key) h['Authorization'] = 'Bearer ' + utf8_bytes(key);
  return h;
}

// Each link remembers its query-less address in data-b, so rewriting again
// never stacks queries.
function rewrite_kl(key) {
  for (const a of document.querySelectorAll('a.kl')) {
    if (!a.dataset.b) a.dataset.b = a.getAttribute('href').split('?')[0];
    a.setAttribute('href', key ? a.dataset.b + '?key=' + encodeURIComponent(key) : a.dataset.b);
  }
}
