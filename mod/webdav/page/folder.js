// The folder page's few actions: local times, uploads (file picker or
// dropped files, each sent with PUT) and new folders (MKCOL). Everything
// goes through the same requests any WebDAV client makes, so the server
// decides what may be done exactly as for them.
"use strict";

(function () {
  const folder = document.body.dataset.folder;
  const status = document.getElementById("status");

  // Times come in UTC; shown in the reader's own zone.
  for (const t of document.querySelectorAll("time[datetime]")) {
    const d = new Date(t.getAttribute("datetime"));
    if (isNaN(d)) continue;
    const pad = (n) => String(n).padStart(2, "0");
    t.textContent = d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) +
        " " + pad(d.getHours()) + ":" + pad(d.getMinutes());
    t.title = d.toString();
  }

  function line(text) {
    const li = document.createElement("li");
    li.textContent = text;
    status.appendChild(li);
    return li;
  }

  // One PUT; resolves with the status. onlyNew asks the server not to
  // replace a file that is there.
  function put(file, onlyNew, li) {
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open("PUT", folder + encodeURIComponent(file.name));
      if (onlyNew) xhr.setRequestHeader("If-None-Match", "*");
      const bar = document.createElement("progress");
      bar.max = 1;
      bar.value = 0;
      li.appendChild(bar);
      xhr.upload.onprogress = (e) => {
        if (e.lengthComputable) bar.value = e.loaded / e.total;
      };
      xhr.onloadend = () => {
        bar.remove();
        resolve(xhr.status);
      };
      xhr.send(file);
    });
  }

  async function upload(files) {
    let changed = false;
    for (const file of files) {
      const li = line("Uploading " + file.name);
      let code = await put(file, true, li);
      if (code === 412 && confirm(file.name + " exists. Replace it?")) code = await put(file, false, li);
      if (code >= 200 && code < 300) {
        li.textContent = "Uploaded " + file.name;
        changed = true;
      } else if (code === 412) {
        li.textContent = "Kept the existing " + file.name;
      } else {
        li.textContent = "Could not upload " + file.name + " (" + (code || "no answer") + ")";
        li.className = "failed";
      }
    }
    if (changed) location.reload();
  }

  document.getElementById("pick").addEventListener("change", (e) => {
    upload(Array.from(e.target.files));
    e.target.value = "";
  });

  document.getElementById("mkcol").addEventListener("click", async () => {
    const name = prompt("Name of the new folder");
    if (!name) return;
    if (name.includes("/")) {
      line("A folder name cannot hold \"/\"").className = "failed";
      return;
    }
    const r = await fetch(folder + encodeURIComponent(name) + "/", { method: "MKCOL" });
    if (r.ok) {
      location.reload();
    } else {
      line("Could not make " + name + " (" + r.status + ")").className = "failed";
    }
  });

  // Files dropped anywhere on the page; folders dropped are not walked.
  let depth = 0;
  const dragging = (e) => e.dataTransfer && Array.from(e.dataTransfer.types).includes("Files");
  document.addEventListener("dragenter", (e) => {
    if (!dragging(e)) return;
    e.preventDefault();
    depth++;
    document.body.classList.add("dragging");
  });
  document.addEventListener("dragover", (e) => {
    if (dragging(e)) e.preventDefault();
  });
  document.addEventListener("dragleave", () => {
    if (--depth <= 0) {
      depth = 0;
      document.body.classList.remove("dragging");
    }
  });
  document.addEventListener("drop", (e) => {
    if (!dragging(e)) return;
    e.preventDefault();
    depth = 0;
    document.body.classList.remove("dragging");
    const files = [];
    for (const item of Array.from(e.dataTransfer.items || [])) {
      const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      if (entry && !entry.isFile) continue;
      const file = item.getAsFile();
      if (file) files.push(file);
    }
    upload(files);
  });
})();
