// The link field and what the core made of it. Every input event of the field restarts a 180 ms
// timer; only when it fires is the text sent to `normalize_input`, so typing steadily sends nothing.
// Changes the page itself makes to the field (after a submission or a sign-out) start no timer:
// `clearInput` resets the parsed IDs with it.
import { computed, onBeforeUnmount, ref } from 'vue'
import { core } from '../commands.js'
import { messageOf } from '../display.js'

const NORMALIZE_DEBOUNCE_MS = 180
// Nothing parsed: the state of an empty field.
const emptyParsed = () => ({ itemIds: [], rejected: [], duplicateCount: 0 })

export function useNormalize({ toast }) {
  const inputText = ref('')
  const parsed = ref(emptyParsed())
  const parsedCount = computed(() => parsed.value.itemIds.length)
  let normalizeTimer = null

  function scheduleNormalize() {
    clearTimeout(normalizeTimer)
    normalizeTimer = setTimeout(async () => {
      normalizeTimer = null
      try {
        parsed.value = await core.normalizeInput(inputText.value)
      } catch (error) {
        toast.errorText.value = messageOf(error)
      }
    }, NORMALIZE_DEBOUNCE_MS)
  }

  function clearInput() {
    inputText.value = ''
    parsed.value = emptyParsed()
  }

  onBeforeUnmount(() => {
    clearTimeout(normalizeTimer)
    normalizeTimer = null
  })

  return { inputText, parsed, parsedCount, scheduleNormalize, clearInput }
}
