// Added after the test library (controls_library.js) by the placement tests:
// scenes in which the page shows only parts of the cameras' elements, or
// shows them elsewhere than their own boxes say (SCENE,<name>), scenes of
// content that paints over one camera in small or unboxed ways
// (PAINTED,<name>), and RESET, which puts both cameras back into the body,
// side by side.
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

    // Page content added over cam1 alone, at 100,100 and 480x270 (or over
    // the whole screen): what it paints is red, its own box transparent.
    var RED = "#ff0000";
    function alone(css) {
        place("cam1", css || "left:100px; top:100px; width:480px; height:270px");
        place("cam2", "left:2000px; top:0; width:320px; height:240px");
    }
    function above(css, text) {
        var e = element("div", "position:absolute; " + css);
        if (text) e.textContent = text;
        return e;
    }
    function pseudoRule(rule) {
        element("style", "").textContent = rule;
    }
    var painted = {
        bare: function () { alone(); },
        barefull: function () { alone("left:0; top:0; width:1280px; height:1024px"); },
        // Transparent, the camera's size, with a word in its corner.
        caption: function () {
            alone();
            above("left:100px; top:100px; width:468px; height:258px; padding:6px; color:" + RED +
                  "; font:bold 24px sans-serif; line-height:28px", "Gate");
        },
        // Small content between the points a coarse look tests.
        smallbox: function () {
            alone();
            above("left:125px; top:115px; width:30px; height:18px; background:" + RED);
        },
        label: function () {
            alone();
            above("left:523px; top:339px; color:" + RED + "; font:bold 14px sans-serif; line-height:17px", "REC");
        },
        fullscreen: function () {
            alone("left:0; top:0; width:1280px; height:1024px");
            above("left:700px; top:395px; width:90px; height:60px; background:" + RED);
        },
        // Content outside its element's box: a ::before, text that
        // overflows, an outline, a box-shadow.
        before: function () {
            alone();
            pseudoRule("#placement-before::before { content: ''; position: absolute; left: -180px; top: 20px;" +
                       " width: 120px; height: 120px; background: " + RED + "; }");
            above("left:600px; top:100px; width:100px; height:100px").id = "placement-before";
        },
        overflowing: function () {
            alone();
            above("left:20px; top:300px; width:60px; height:20px; white-space:nowrap; color:" + RED +
                  "; font:bold 20px sans-serif; line-height:24px", "Overflowing text on a camera");
        },
        outline: function () {
            alone();
            above("left:250px; top:180px; width:160px; height:80px; outline:4px solid " + RED);
        },
        shadow: function () {
            alone();
            above("left:250px; top:180px; width:160px; height:80px; box-shadow:0 0 0 4px " + RED);
        },
        // The same outline on an element the page paints under the camera,
        // beside a small box above it.
        outlinebelow: function () {
            alone();
            var e = above("left:250px; top:180px; width:160px; height:80px; outline:4px solid " + RED);
            document.body.insertBefore(e, document.getElementById("cam1"));
            above("left:125px; top:115px; width:30px; height:18px; background:" + RED);
        }
    };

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
        } else if (parts[0] === "PAINTED" && painted[parts[1]]) {
            reset();
            painted[parts[1]]();
            done("PAINTED");
        } else {
            base(data);
        }
    };
})();
