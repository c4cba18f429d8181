// Every command to the launcher goes through here, so that a failure always reaches its caller in
// the page's one error shape, { success: false, error }, instead of each caller writing its own
// catch. The promise never rejects.

import { errorText } from './texts.js';

// Window operations and event subscriptions are not commands: they stay direct calls.
export const api = window.electronAPI;

// A real answer may look the same as a failure ({ success: false, … }); callers that must tell a
// lost answer from a negative one ask here instead of reading the shape.
const failures = new WeakSet();

export function failed(answer) {
  return typeof answer === 'object' && answer !== null && failures.has(answer);
}

export function command(name, ...args) {
  let pending;
  try {
    pending = Promise.resolve(api[name](...args));
  } catch (error) {
    pending = Promise.reject(error);
  }
  return pending.then(undefined, (error) => {
    const failure = { success: false, error: errorText(error) };
    failures.add(failure);
    return failure;
  });
}
