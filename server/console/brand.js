// The provider's brand on the console: its name, accent colour and logo,
// from the same brand answer the agents read. The logo is fetched from this
// server only (the page's policy allows no other).
import { $ } from './dom.js';

const HEX_COLOUR = /^#[0-9a-fA-F]{6}$/;

export async function applyBrand() {
  let data;
  try {
    const response = await fetch('/ktrmm/ov/brand', { credentials: 'same-origin' });
    data = await response.json();
  } catch (e) {
    return;
  }
  const brand = data && data.brand;
  if (!brand || brand.custom !== true) return;
  if (typeof brand.accent === 'string' && HEX_COLOUR.test(brand.accent))
    document.documentElement.style.setProperty('--accent', brand.accent);
  if (typeof brand.company === 'string' && brand.company) {
    $('brand-name').textContent = brand.company + ' · support console';
    document.title = brand.company + ' support console';
  }
  if (typeof brand.logo_url === 'string') {
    let url;
    try { url = new URL(brand.logo_url, location.href); } catch (e) { return; }
    const logo = $('brand-logo');
    logo.src = url.pathname + url.search;  // this server's own logo route, whatever host it was named by
    logo.hidden = false;
  }
}
