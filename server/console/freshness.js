// Which view holds the newer picture while WebRTC is up. The agent hands the
// screen back to the tiles, with a full frame (every tile, "full"), when its video
// falls behind; a frozen video must then give way to the canvas. A full frame
// alone proves nothing (a new width asks for one too): the canvas takes over
// only when that frame came after the video's last one and the video has
// been silent since for longer than a still screen's repeat (one a second
// from the agent, seen as one in two seconds in the browser).
// The video takes over again once it has presented frames without such a
// gap for as long as the agent waits before it takes the screen back.
export const STALE_MS = 2500;
export const RESUME_MS = 2000;

export class VideoFreshness {
  constructor() {
    this.reset();
  }

  reset() {
    this.lastFrameAt = -Infinity;
    this.runFrom = -Infinity;
    this.lastFullAt = -Infinity;
    this.tilesShow = false;
  }

  // The video presented a frame at `at` (ms).
  frame(at) {
    if (at - this.lastFrameAt >= STALE_MS) this.runFrom = at;
    this.lastFrameAt = at;
  }

  // The canvas drew a full frame (every tile) at `at`.
  fullFrame(at) {
    this.lastFullAt = at;
  }

  // Whether the video, not the canvas, should show the screen at `now`.
  videoShows(now) {
    const silent = now - this.lastFrameAt >= STALE_MS;
    if (!this.tilesShow) this.tilesShow = silent && this.lastFullAt > this.lastFrameAt;
    else this.tilesShow = silent || this.lastFrameAt - this.runFrom < RESUME_MS;
    return !this.tilesShow;
  }
}
