// Stand-in for the page's door to the core (src/core.js), with the same three exports. Commands
// answer from handlers that the test installs, every call is recorded in order, and the test pushes
// `client-event` payloads itself.
export const calls = []
let handlers = new Map()
const listeners = new Set()
let listenError = null

export function resetCore() {
  calls.length = 0
  handlers = new Map()
  listeners.clear()
  listenError = null
}

// handler(args) returns the result, a promise of it, or throws the error value.
export function answer(command, handler) {
  handlers.set(command, handler)
}

export function failListen(error) {
  listenError = error
}

export function callsOf(command) {
  return calls.filter((call) => call.command === command)
}

export function commandNames() {
  return calls.map((call) => call.command)
}

export function emit(payload) {
  for (const entry of [...listeners]) {
    if (entry.event === 'client-event') entry.handler({ event: 'client-event', payload })
  }
}

export function listenerCount() {
  return listeners.size
}

export class Channel {
  constructor(onmessage) {
    this.onmessage = onmessage
  }
}

export function invoke(command, args = {}) {
  calls.push({ command, args })
  const handler = handlers.get(command)
  if (!handler) return Promise.reject(`unexpected command ${command}`)
  try {
    return Promise.resolve(handler(args))
  } catch (error) {
    return Promise.reject(error)
  }
}

export async function listen(event, handler) {
  if (listenError !== null) throw listenError
  const entry = { event, handler }
  listeners.add(entry)
  return () => listeners.delete(entry)
}
