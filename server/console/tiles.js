// The screen over the tile path (HTTPS): one long poll at a time for the
// bundle after the one drawn last, drawn on the canvas.
import { sessionQuery } from './api.js';
import { sleep } from './dom.js';

const RETRY_MS = 1000;
export const MAX_SIDE = 8192;  // the largest canvas drawn; the server refuses larger frames

export class TileScreen {
  // canvas: where the screen is drawn; wantedWidth() the width in device
  // pixels to ask for (0: no wish); onPicture({ full }) after each bundle
  // drawn, full when it was a fresh frame of every tile;
  // onError(text) for a frame the console will not draw.
  constructor(canvas, { wantedWidth, onPicture, onError }) {
    this.canvas = canvas;
    this.wantedWidth = wantedWidth;
    this.onPicture = onPicture;
    this.onError = onError;
    this.session = null;
    this.seq = 0;
    this.abort = null;
  }

  start(session) {
    this.stop();
    this.session = session;
    this.seq = 0;
    this.loop(session);
  }

  // Stops polling and blanks the canvas: no frozen picture stays behind.
  stop() {
    this.session = null;
    if (this.abort) this.abort.abort();
    this.abort = null;
    this.canvas.width = 16;
    this.canvas.height = 9;
  }

  // Asks for a whole frame at the next poll (after the wanted width changed).
  restart() {
    if (this.session) this.start(this.session);
  }

  async loop(session) {
    while (this.session === session) {
      const width = this.wantedWidth();
      const after = this.seq;
      let url = '/console/api/frame' + sessionQuery(session) + '&after=' + after;
      if (width >= 64) url += '&width=' + Math.min(width, MAX_SIDE);
      let response;
      try {
        this.abort = new AbortController();
        response = await fetch(url, { credentials: 'same-origin', signal: this.abort.signal });
      } catch (e) {
        if (this.session !== session) return;
        await sleep(RETRY_MS);
        continue;
      }
      if (this.session !== session) return;
      if (response.status === 204) continue;
      if (response.status !== 200) {
        await sleep(RETRY_MS);
        continue;
      }
      const seq = Number(response.headers.get('X-Orvela-Seq'));
      try {
        const bytes = new Uint8Array(await response.arrayBuffer());
        if (this.session !== session) return;
        const header = await this.draw(bytes, session);
        if (this.session !== session) return;
        this.seq = seq;
        // A joining viewer's first bundle is the server's kept picture, which may
        // be old; a full frame after that one is the agent's newest screen.
        this.onPicture({ full: header.full && after > 0 });
      } catch (e) {
        this.seq = 0;  // start again from a whole frame
        await sleep(RETRY_MS);
      }
    }
  }

  // A bundle: a little-endian header length, the header JSON, then the JPEGs.
  async draw(bytes, session) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const length = view.getUint32(0, true);
    const header = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + length)));
    if (!(header.w > 0 && header.h > 0 && header.w <= MAX_SIDE && header.h <= MAX_SIDE)) {
      this.onError('The screen is larger than the console draws (' + header.w + '×' + header.h + ').');
      throw new Error('frame too large');
    }
    // Each tile is drawn as soon as it is decoded: the first lands without
    // waiting for the slowest, and a whole-screen change shows sooner.
    const canvas = this.canvas;
    if (canvas.width !== header.w || canvas.height !== header.h) {
      canvas.width = header.w;
      canvas.height = header.h;
    }
    const context = canvas.getContext('2d');
    const cols = Math.ceil(header.w / header.t);
    let at = 4 + length;
    const drawn = header.tiles.map(([index, size]) => {
      const blob = new Blob([bytes.subarray(at, at + size)], { type: 'image/jpeg' });
      at += size;
      return createImageBitmap(blob).then((image) => {
        if (this.session === session) {
          if (header.whole) context.drawImage(image, 0, 0, header.w, header.h);
          else context.drawImage(image, (index % cols) * header.t, Math.floor(index / cols) * header.t);
        }
        image.close();
      });
    });
    await Promise.all(drawn);
    return header;
  }
}
