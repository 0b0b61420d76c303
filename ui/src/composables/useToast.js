// The one message area of the page. It shows the error while there is one, else the info; it never
// hides by itself, and closing it clears both. Each action says which of the two it clears.
import { computed, ref } from 'vue'

export function useToast() {
  const infoText = ref('')
  const errorText = ref('')
  // What the message area shows; empty, the area is not there.
  const toastText = computed(() => errorText.value || infoText.value)
  const toastIsError = computed(() => errorText.value !== '')

  function closeToast() {
    errorText.value = ''
    infoText.value = ''
  }

  return { infoText, errorText, toastText, toastIsError, closeToast }
}
