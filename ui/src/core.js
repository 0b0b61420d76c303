// The page's only door to the native core.
//
// Commands go out as one POST each to the shell's IPC scheme (the content-security policy allows
// connections to nothing else): the path names the command, the body is its JSON arguments, and the
// response is its answer, a JSON value with status 200 on success or any other status on failure.
// Application events and progress-channel messages come the other way: the shell calls the two
// functions of `window.__TOLVAREN_IPC__` with the name or channel id and the JSON payload as a
// string, which is parsed here, never evaluated.

const IPC_ORIGIN = 'ipc://localhost/'

const listeners = new Map() // event name -> Set of handlers
const channels = new Map() // channel id -> Channel
let nextChannelId = 1

function deliverEvent(event, json) {
  const handlers = listeners.get(event)
  if (!handlers || handlers.size === 0) return
  const payload = JSON.parse(json)
  for (const handler of [...handlers]) {
    try {
      handler({ event, payload })
    } catch (error) {
      // One faulty handler must not keep the event from the others.
      queueMicrotask(() => {
        throw error
      })
    }
  }
}

function deliverChannelMessage(id, json) {
  const channel = channels.get(Number(id))
  if (channel && typeof channel.onmessage === 'function') channel.onmessage(JSON.parse(json))
}

Object.defineProperty(window, '__TOLVAREN_IPC__', {
  value: Object.freeze({ event: deliverEvent, channel: deliverChannelMessage }),
  writable: false,
  configurable: false,
})

// A progress channel: pass it as a command argument; the core's messages reach `onmessage` in the
// order the core sent them.
export class Channel {
  constructor(onmessage) {
    this.id = nextChannelId++
    this.onmessage = onmessage
    channels.set(this.id, this)
  }

  toJSON() {
    return { __channel__: this.id }
  }
}

// Calls one command. Resolves with its JSON result; rejects with its error value, which is the
// message text for every failure the core reports.
export async function invoke(command, args = {}) {
  const response = await fetch(IPC_ORIGIN + encodeURIComponent(command), {
    method: 'POST',
    // text/plain keeps the request a simple one: no preflight for the IPC scheme.
    headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
    body: JSON.stringify(args),
  })
  const value = JSON.parse(await response.text())
  if (!response.ok) throw value
  return value
}

// Subscribes to an application event. Resolves with the function that ends the subscription; the
// handler receives `{ event, payload }` with the parsed JSON payload.
export async function listen(event, handler) {
  let handlers = listeners.get(event)
  if (!handlers) {
    handlers = new Set()
    listeners.set(event, handlers)
  }
  const entry = (message) => handler(message)
  handlers.add(entry)
  return () => {
    handlers.delete(entry)
  }
}
