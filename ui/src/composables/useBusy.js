// `busy`: some user-started command is in flight (the remembered sign-in at start-up, sign-in,
// sign-out, submission, withdrawal, history refresh, download); it disables their controls. Each
// action holds it for itself and releases only its own hold: with a single flag, whichever of two
// overlapping actions ended first (a history row's download failing at once) would re-enable the
// controls of the other while it still waits (a submission, whose second click would charge the
// same IDs again).
import { computed, ref } from 'vue'
import { messageOf } from '../display.js'

export function useBusy({ toast }) {
  const actionsInFlight = ref(0)
  const busy = computed(() => actionsInFlight.value > 0)

  // Takes one hold on `busy`; the function returned releases it, once.
  function holdBusy() {
    actionsInFlight.value += 1
    let held = true
    return () => {
      if (!held) return
      held = false
      actionsInFlight.value -= 1
    }
  }

  // Runs one user-started command under a hold of its own; a failure shows as the toast's error.
  async function runBusy(work) {
    const release = holdBusy()
    try {
      await work()
    } catch (error) {
      toast.errorText.value = messageOf(error)
    } finally {
      release()
    }
  }

  return { busy, holdBusy, runBusy }
}
