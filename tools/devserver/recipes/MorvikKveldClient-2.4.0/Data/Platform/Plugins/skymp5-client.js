// demo client plugin
console.log("Morvik Kveld demo client");
