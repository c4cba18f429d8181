// The moving background. With a GPU the video and the live blur of the glass over it cost next
// to nothing; painted in software they would hold the first frame for seconds and keep a core busy
// while the launcher sits idle, so there the still picture of the style sheet stays. The video is
// made only after the first frame (starting the media engine holds up the page), and it rests
// whenever nobody can see it: the window hidden or minimized, or the game running.

import { state, subscribe } from './state.js';

const VIDEO_SOURCE = 'assets/background.mp4';

let video = null;

export function softwareRendering() {
  return document.documentElement.dataset.render === 'software';
}

function updatePlayback() {
  if (!video) return;
  if (document.visibilityState === 'visible' && !state.gameRunning) {
    video.play().catch(() => {});  // refused autoplay or a missing codec: the still picture stays
  } else {
    video.pause();
  }
}

function createVideo() {
  const backdrop = document.querySelector('.backdrop');
  if (!backdrop || video) return;
  video = document.createElement('video');
  video.className = 'backdrop-video';
  video.muted = true;
  video.loop = true;
  video.playsInline = true;
  video.preload = 'auto';
  video.setAttribute('aria-hidden', 'true');
  video.addEventListener('error', () => {
    video.remove();
    video = null;
  });
  video.src = VIDEO_SOURCE;
  backdrop.prepend(video);
  updatePlayback();
}

export function startBackdrop() {
  if (softwareRendering()) return;
  document.addEventListener('visibilitychange', updatePlayback);
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(createVideo, 0)));
}

// The game has the screen (and the CPU) while it runs.
subscribe(['gameRunning'], updatePlayback);
