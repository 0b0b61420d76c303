// The one message area of the page. It shows the error while there is one, else the info; it never
// hides by itself, and closing it clears both. Each action says which of the two it clears.
import { ref } from 'vue'

export function useToast() {
  const infoText = ref('')
  const errorText = ref('')

  function closeToast() {
    errorText.value = ''
    infoText.value = ''
  }

  return { infoText, errorText, closeToast }
}
