// Star Basket: catch the falling stars with the basket, dodge the rocks.
// The host listens for script messages; in a plain browser they are only logged.
(function () {
  "use strict";

  function post(name, body) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers[name]) {
      handlers[name].postMessage(body === undefined ? null : body);
    } else {
      console.log("host message", name, body);
    }
  }

  var canvas = document.getElementById("field");
  var ctx = canvas.getContext("2d");
  var titlePanel = document.getElementById("title");
  var overPanel = document.getElementById("over");

  var W = 0, H = 0, scale = 1;
  function resize() {
    scale = window.devicePixelRatio || 1;
    W = window.innerWidth;
    H = window.innerHeight;
    canvas.width = Math.max(1, Math.floor(W * scale));
    canvas.height = Math.max(1, Math.floor(H * scale));
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    basket.y = H - 40;
    dirty = true;
  }

  var basket = { x: 0, y: 0, w: 110, h: 22, speed: 620 };
  var keys = { left: false, right: false };
  var things = [];
  var score = 0, misses = 0, playing = false, spawnClock = 0, elapsed = 0;
  var best = Number(localStorage.getItem("starBasketBest") || 0);
  var last = 0;
  var dirty = true;  // between rounds the field is still: draw it only when it changes

  function startRound() {
    things = [];
    score = 0;
    misses = 0;
    elapsed = 0;
    spawnClock = 0;
    basket.x = W / 2;
    playing = true;
    titlePanel.classList.add("hidden");
    overPanel.classList.add("hidden");
    post("push", "round");
    canvas.focus();
  }

  function endRound() {
    playing = false;
    dirty = true;
    post("postScore", score);
    if (score > best) {
      best = score;
      localStorage.setItem("starBasketBest", String(best));
    }
    document.getElementById("final").textContent = "Score: " + score;
    document.getElementById("best").textContent = "Best: " + best;
    // A break between rounds: the host may show a full-screen ad here.
    post("modal", "round_over");
    overPanel.classList.remove("hidden");
    document.getElementById("again").focus();
  }

  function spawn() {
    var rock = Math.random() < Math.min(0.35, 0.12 + elapsed / 300);
    var speed = 140 + Math.random() * 80 + elapsed * 4;
    things.push({ x: 20 + Math.random() * (W - 40), y: -20, r: rock ? 16 : 13, rock: rock,
                  vy: speed, spin: Math.random() * Math.PI });
  }

  function update(dt) {
    if (!playing) return;
    elapsed += dt;
    if (keys.left) basket.x -= basket.speed * dt;
    if (keys.right) basket.x += basket.speed * dt;
    basket.x = Math.max(basket.w / 2, Math.min(W - basket.w / 2, basket.x));

    spawnClock -= dt;
    if (spawnClock <= 0) {
      spawn();
      spawnClock = Math.max(0.28, 0.9 - elapsed / 90);
    }
    for (var i = things.length - 1; i >= 0; i--) {
      var t = things[i];
      t.y += t.vy * dt;
      t.spin += dt * 2;
      var caught = t.y + t.r >= basket.y && t.y - t.r <= basket.y + basket.h &&
                   Math.abs(t.x - basket.x) <= basket.w / 2 + t.r * 0.5;
      if (caught) {
        things.splice(i, 1);
        if (t.rock) misses++; else score += 10;
      } else if (t.y - t.r > H) {
        things.splice(i, 1);
        if (!t.rock) misses++;
      }
    }
    if (misses >= 3) endRound();
  }

  function drawStar(x, y, r, spin) {
    ctx.beginPath();
    for (var i = 0; i < 10; i++) {
      var a = spin + i * Math.PI / 5;
      var rr = i % 2 ? r * 0.45 : r;
      ctx.lineTo(x + Math.cos(a) * rr, y + Math.sin(a) * rr);
    }
    ctx.closePath();
    ctx.fillStyle = "#ffd166";
    ctx.fill();
  }

  function drawRock(x, y, r) {
    ctx.beginPath();
    ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.fillStyle = "#6c757d";
    ctx.fill();
    ctx.fillStyle = "#495057";
    ctx.beginPath();
    ctx.arc(x - r * 0.3, y - r * 0.2, r * 0.25, 0, Math.PI * 2);
    ctx.fill();
  }

  var sky = [];
  for (var s = 0; s < 80; s++) sky.push([Math.random(), Math.random(), Math.random() * 1.5 + 0.3]);

  function draw() {
    ctx.fillStyle = "#0d1b2a";
    ctx.fillRect(0, 0, W, H);
    ctx.fillStyle = "rgba(224, 230, 237, 0.5)";
    for (var i = 0; i < sky.length; i++) ctx.fillRect(sky[i][0] * W, sky[i][1] * H, sky[i][2], sky[i][2]);

    for (var j = 0; j < things.length; j++) {
      var t = things[j];
      if (t.rock) drawRock(t.x, t.y, t.r); else drawStar(t.x, t.y, t.r, t.spin);
    }

    ctx.fillStyle = "#ef476f";
    ctx.fillRect(basket.x - basket.w / 2, basket.y, basket.w, basket.h);
    ctx.fillStyle = "#ff8fab";
    ctx.fillRect(basket.x - basket.w / 2, basket.y, basket.w, 5);

    ctx.fillStyle = "#e0e6ed";
    ctx.font = "bold 22px 'DejaVu Sans', sans-serif";
    ctx.textAlign = "left";
    ctx.fillText("Score " + score, 18, 34);
    ctx.textAlign = "right";
    ctx.fillText("Misses " + misses + " / 3", W - 18, 34);
  }

  function frame(now) {
    var dt = last ? Math.min(0.05, (now - last) / 1000) : 0;
    last = now;
    update(dt);
    if (playing || dirty) {
      draw();
      dirty = false;
    }
    window.requestAnimationFrame(frame);
  }

  canvas.tabIndex = 0;
  canvas.addEventListener("mousemove", function (e) { basket.x = e.clientX; });
  canvas.addEventListener("touchmove", function (e) {
    if (e.touches.length) basket.x = e.touches[0].clientX;
    e.preventDefault();
  }, { passive: false });
  window.addEventListener("keydown", function (e) {
    if (e.key === "ArrowLeft" || e.key === "a" || e.key === "A") keys.left = true;
    if (e.key === "ArrowRight" || e.key === "d" || e.key === "D") keys.right = true;
    if (!playing && (e.key === " " || e.key === "Enter") && document.activeElement === document.body) {
      startRound();
    }
  });
  window.addEventListener("keyup", function (e) {
    if (e.key === "ArrowLeft" || e.key === "a" || e.key === "A") keys.left = false;
    if (e.key === "ArrowRight" || e.key === "d" || e.key === "D") keys.right = false;
  });
  window.addEventListener("resize", resize);

  function showRank() { post("showRank", null); }
  function rate() {
    post("rate", { title: "Enjoying Star Basket?", message: "A kind review helps a small game a lot." });
  }
  function moreGames() { post("moreGames", null); }
  document.getElementById("play").addEventListener("click", startRound);
  document.getElementById("again").addEventListener("click", startRound);
  document.getElementById("rank-title").addEventListener("click", showRank);
  document.getElementById("rank-over").addEventListener("click", showRank);
  document.getElementById("rate-title").addEventListener("click", rate);
  document.getElementById("rate-over").addEventListener("click", rate);
  document.getElementById("more-title").addEventListener("click", moreGames);
  document.getElementById("more-over").addEventListener("click", moreGames);
  document.getElementById("noads-title").addEventListener("click", function () { post("removeAd", null); });

  resize();
  basket.x = W / 2;
  window.requestAnimationFrame(frame);
  document.getElementById("play").focus();
  post("loaded", null);
})();
