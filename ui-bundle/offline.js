"use strict";
const retry = document.getElementById("retry");
const feedback = document.getElementById("offline-feedback");
retry.addEventListener("click", async () => {
  retry.disabled = true;
  try {
    const invoke = window.__KILU_IPC__.invoke;
    await invoke("desktop_window", { action: "reload" });
  } catch {
    feedback.textContent = "Não foi possível reconectar. Tente novamente.";
  } finally {
    retry.disabled = false;
  }
});
