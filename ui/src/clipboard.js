// Writes a text to the system clipboard: with the asynchronous clipboard when the webview offers
// it, else with the document's copy command on a hidden, read-only text area that is removed
// again. Rejects when the text could not be written.
export async function writeClipboard(text) {
  if (typeof navigator !== 'undefined' && navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    await navigator.clipboard.writeText(text)
    return
  }
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.top = '0'
  area.style.left = '0'
  area.style.opacity = '0'
  document.body.appendChild(area)
  try {
    area.select()
    if (!document.execCommand('copy')) throw new Error('copy command failed')
  } finally {
    area.remove()
  }
}
