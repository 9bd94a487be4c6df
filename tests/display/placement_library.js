// Added after the test library (controls_library.js) by the placement tests:
// scenes in which the page shows only parts of the cameras' elements, or
// shows them elsewhere than their own boxes say (SCENE,<name>), and RESET,
// which puts both cameras back into the body, side by side.
(function () {
    "use strict";
    var base = window.DorivanServer.MainPage.display;
    var COVER = "#ffffff";
    var made = [];  // what a scene added to the page

    function done(name) {
        fetch(TEST_RECORDER, {method: "POST", mode: "no-cors",
                              body: JSON.stringify({kind: "done", command: name, seq: 0})});
    }

    function element(tag, css, parent) {
        var e = document.createElement(tag);
        e.style.cssText = css;
        (parent || document.body).appendChild(e);
        made.push(e);
        return e;
    }

    function place(cam, css, parent) {
        var e = document.getElementById(cam);
        e.style.cssText = "position:absolute; " + css;
        (parent || document.body).appendChild(e);
        return e;
    }

    function reset() {
        place("cam1", "left:40px; top:40px; width:320px; height:240px");
        place("cam2", "left:440px; top:40px; width:320px; height:240px");
        made.forEach(function (e) {
            if (e.open && e.close) e.close();
            if (e.parentNode) e.parentNode.removeChild(e);
        });
        made = [];
        if (location.hash) history.replaceState(null, "", location.pathname + location.search);
    }

    // A rule for the elements after a mark that starts to match 1.5 s on,
    // with no change of the document: a fragment makes the mark its :target.
    function untoldRule(rule) {
        var sheet = element("style", "");
        sheet.textContent = "#placement-mark:target ~ " + rule;
        var mark = element("a", "position:absolute; left:0; top:0; width:1px; height:1px");
        mark.id = "placement-mark";
        document.body.insertBefore(mark, document.body.firstChild);
        setTimeout(function () { location.hash = "placement-mark"; }, 1500);
    }

    var scenes = {
        // cam1 half below the bottom of a box that hides its overflow.
        overflow: function () {
            var box = element("div", "position:absolute; left:40px; top:40px; width:320px; height:240px; overflow:hidden");
            place("cam1", "left:0; top:120px; width:320px; height:240px", box);
        },
        // cam2 in a box scrolled down past cam2's top half.
        scrolled: function () {
            var box = element("div", "position:absolute; left:440px; top:300px; width:320px; height:240px; overflow:auto");
            element("div", "height:1000px; width:10px", box);
            place("cam2", "left:0; top:200px; width:320px; height:240px", box);
            box.scrollTop = 320;
        },
        // cam1 inside a box at twice the size.
        zoomed: function () {
            var box = element("div", "position:absolute; left:0; top:0; width:600px; height:500px");
            place("cam1", "left:50px; top:50px; width:200px; height:150px", box);
            place("cam2", "left:800px; top:600px; width:320px; height:240px");
            // Zoomed once laid out: this view gives an <object> moved into a
            // zoomed box no size until the box is laid out again.
            requestAnimationFrame(function () { box.style.zoom = "2"; });
        },
        // The earlier element above the later one by its z-index.
        zindex: function () {
            place("cam1", "left:40px; top:40px; width:320px; height:240px; z-index:2");
            place("cam2", "left:200px; top:120px; width:320px; height:240px; z-index:1");
        },
        // A later positioned element over part of cam1.
        cover: function () {
            element("div", "position:absolute; left:100px; top:100px; width:120px; height:80px; background:" + COVER);
        },
        // A modal dialog over part of cam1.
        dialog: function () {
            var d = element("dialog", "position:fixed; margin:0; left:150px; top:120px; width:200px; height:100px;" +
                            " padding:0; border:0; background:" + COVER);
            d.showModal();
        },
        // cam1's right half clipped away by its clip-path.
        clippath: function () {
            document.getElementById("cam1").style.clipPath = "inset(0 50% 0 0)";
        },
        transparent: function () {
            document.getElementById("cam1").style.opacity = "0";
        },
        // cam1 moved, once the page has been still for a while, by a style
        // rule that starts to match without any change of the document.
        untold: function () {
            untoldRule("#cam1 { left: 40px !important; top: 400px !important; }");
        },
        // Page content comes to lie over part of cam1 the same way, once
        // the page has been still: its box stays, only the round finds it.
        untoldcover: function () {
            var cover = element("div", "display:none; position:absolute; left:100px; top:100px; width:120px;" +
                                " height:80px; background:" + COVER);
            cover.id = "placement-cover";
            untoldRule("#placement-cover { display: block !important; }");
        }
    };

    // CROWD: every camera after the first two in a row of small boxes below
    // them, each one whole on screen. DROP: all of those taken from the page
    // and cam1 moved, in one change.
    function extras() {
        return Array.prototype.filter.call(document.querySelectorAll("object[id^=cam]"), function (e) {
            return e.id !== "cam1" && e.id !== "cam2";
        });
    }

    window.DorivanServer.MainPage.display = function (data) {
        var parts = data.split(",");
        if (parts[0] === "CROWD") {
            extras().forEach(function (e, i) {
                e.style.cssText = "position:absolute; left:" + (40 + i * 150) % 1200 + "px; top:" +
                                  (400 + Math.floor((40 + i * 150) / 1200) * 150) + "px; width:130px; height:130px";
            });
            done("CROWD");
        } else if (parts[0] === "DROP") {
            extras().forEach(function (e) { e.parentNode.removeChild(e); });
            place("cam1", "left:440px; top:400px; width:320px; height:240px");
            done("DROP");
        } else if (parts[0] === "RESET") {
            reset();
            done("RESET");
        } else if (parts[0] === "SCENE" && scenes[parts[1]]) {
            reset();
            scenes[parts[1]]();
            done("SCENE");
        } else {
            base(data);
        }
    };
})();
